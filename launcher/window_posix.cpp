// Linux stand-in: Chromium-family browsers under the names their packages
// install, looked up along PATH (Edge first, as on Windows), and xdg-open for
// the default browser.
#include <string_view>

#include "browser.h"

namespace kc {

std::vector<std::string> browserCandidates() {
  static constexpr std::string_view names[] = {"microsoft-edge", "microsoft-edge-stable",
                                               "google-chrome",  "google-chrome-stable",
                                               "chromium",       "chromium-browser"};
  const std::string path = getEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::vector<std::string> folders;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry would mean the current folder: never look for a browser there.
    if (end > start) folders.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> out;
  for (auto name : names)
    for (const auto& folder : folders) out.push_back(joinPath({folder, name}));
  return out;
}

Child defaultBrowser(const std::string& address) {
  Child c;
  c.program = "xdg-open";
  c.args = {address};
  c.attrs = plainStart();
  return c;
}

}  // namespace kc
