// Start with Windows: the per-user Run value, written by the system's reg tool.
#include "autostart.h"
#include "os.h"

namespace kc {

void startAtLogon(const std::string& exePath) {
  // The quoting convention hands reg the data as one argument, so the value
  // stored is exactly: "path" --quiet
  hiddenTool("reg", {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "KelmorPrint", "/t",
                     "REG_SZ", "/d", "\"" + exePath + "\" --quiet", "/f"});
}

}  // namespace kc
