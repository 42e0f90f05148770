// Stands in for the app window until it lands: starts the first browser of
// the usual candidates that exists, plainly, with the app-window arguments,
// so that the client role can be followed end to end. To be replaced.
#include "os.h"
#include "window.h"

namespace kc {

void openWindow(const std::string& address) {
  std::string local = getEnv("LOCALAPPDATA").value_or("");
  std::string x86 = getEnv("ProgramFiles(x86)").value_or("");
  std::string pf = getEnv("ProgramFiles").value_or("");
  std::vector<std::string> args = {"--app=" + address, "--user-data-dir=" + joinPath({local, "KelmorCloud", "window"}),
                                   "--no-first-run", "--no-default-browser-check", "--start-maximized"};
  const std::string candidates[] = {
      joinPath({x86, "Microsoft", "Edge", "Application", "msedge.exe"}),
      joinPath({pf, "Microsoft", "Edge", "Application", "msedge.exe"}),
      joinPath({pf, "Google", "Chrome", "Application", "chrome.exe"}),
      joinPath({x86, "Google", "Chrome", "Application", "chrome.exe"}),
      joinPath({local, "Google", "Chrome", "Application", "chrome.exe"}),
  };
  for (const auto& path : candidates) {
    if (!fileExists(path)) continue;
    if (startChild({path, args, plainStart(), "", std::nullopt, ""}).ok) return;
  }
  startChild({"rundll32", {"url.dll,FileProtocolHandler", address}, plainStart(), "", std::nullopt, ""});
}

}  // namespace kc
