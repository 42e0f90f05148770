#include "window.h"

#include "browser.h"
#include "install.h"
#include "printer.h"

namespace kc {

std::vector<std::string> windowArgs(const std::string& address, const std::string& profile, bool kioskPrinting) {
  std::vector<std::string> args = {"--app=" + address, "--user-data-dir=" + profile, "--no-first-run",
                                   "--no-default-browser-check", "--start-maximized"};
  if (kioskPrinting) args.push_back("--kiosk-printing");
  return args;
}

void openWindow(const std::string& address) {
  const std::string profile = windowProfile();
  // The profile is seeded before any browser is looked for, so that the
  // browser reads the printer when it starts.
  DirectPrint direct = directPrinter();
  if (direct.exists) (void)seedPrinter(profile, direct.printer);

  Child browser;
  browser.args = windowArgs(address, profile, direct.exists);
  browser.attrs = plainStart();
  for (const std::string& candidate : browserCandidates()) {
    if (!fileExists(candidate)) continue;
    browser.program = candidate;
    // A candidate that exists but does not start (a folder, a damaged file)
    // is passed over.
    if (startChild(browser).ok) return;
  }
  (void)startChild(defaultBrowser(address));
}

}  // namespace kc
