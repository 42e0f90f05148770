// Edge and Chrome where their installers put them, and the shell's URL
// handler for the default browser.
#include "browser.h"
#include "install.h"

namespace kc {

std::vector<std::string> browserCandidates() {
  const std::string x86 = getEnv("ProgramFiles(x86)").value_or("");
  const std::string x64 = getEnv("ProgramFiles").value_or("");
  const std::string user = localAppData();
  return {
      joinPath({x86, "Microsoft", "Edge", "Application", "msedge.exe"}),
      joinPath({x64, "Microsoft", "Edge", "Application", "msedge.exe"}),
      joinPath({x64, "Google", "Chrome", "Application", "chrome.exe"}),
      joinPath({x86, "Google", "Chrome", "Application", "chrome.exe"}),
      joinPath({user, "Google", "Chrome", "Application", "chrome.exe"}),
  };
}

Child defaultBrowser(const std::string& address) {
  Child c;
  c.program = "rundll32";
  c.args = {"url.dll,FileProtocolHandler", address};
  c.attrs = plainStart();
  return c;
}

}  // namespace kc
