// Start with the user's session on Linux desktops: an XDG autostart entry,
// the counterpart of the Run value that Windows reads at logon.
#include "autostart.h"
#include "os.h"

namespace kc {

void startAtLogon(const std::string& exePath) {
  std::string config = getEnv("XDG_CONFIG_HOME").value_or("");
  if (config.empty()) {
    std::string home = getEnv("HOME").value_or("");
    if (home.empty()) return;
    config = joinPath({home, ".config"});
  }
  std::string folder = joinPath({config, "autostart"});
  if (makeDirs(folder)) return;
  // Desktop entries quote the program inside Exec as "...", with \" \` \$ \\ escaped.
  std::string quoted = "\"";
  for (char c : exePath) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  (void)replaceFile(joinPath({folder, "KelmorPrint.desktop"}),
                    "[Desktop Entry]\nType=Application\nName=Kelmor Print\nExec=" + quoted +
                        " --quiet\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

}  // namespace kc
