// The real executable opening the app window at the end of a main start.
#include <gtest/gtest.h>

#include "json.h"
#include "printer.h"
#include "rig.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

// Builds the exact browser argv a main start is expected to launch: an app window on the loopback
// URL for `port`, with the install's own profile folder, and --kiosk-printing appended last only
// when `kiosk` is set; tests compare whole vectors, so order and count must match.
std::vector<std::string> windowCommand(const Install& in, std::int64_t port, bool kiosk) {
  std::vector<std::string> argv = {in.browserPath(),
                                   "--app=http://127.0.0.1:" + std::to_string(port) + "/",
                                   "--user-data-dir=" + in.windowProfile(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--start-maximized"};
  if (kiosk) argv.push_back("--kiosk-printing");
  return argv;
}

TEST(MainStart, OpensTheWindowOnItsOwnProfile) {
  Install in;
  in.useStandInBrowser();
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");
  // A 302 counts as the application already answering, so the launcher can go straight to opening
  // the window.
  test::HttpStub app("0.0.0.0", port, 302);  // the application answers already
  ASSERT_TRUE(app.listening());
  RunResult r = in.run({});
  EXPECT_EQ(r.status, 0) << r.output;
  auto argv = in.browserArgs(30s);
  ASSERT_TRUE(argv) << r.output;
  EXPECT_EQ(*argv, windowCommand(in, port, false));
  // Without a direct-print flag the launcher writes nothing into the window profile.
  EXPECT_FALSE(fs::exists(in.windowProfilePath()));
}

TEST(MainStart, DirectPrintSeedsTheProfileFirst) {
  Install in;
  in.useStandInBrowser();
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");
  // The printer name holds '&' and '<' so the check below shows the name reaching Preferences
  // through json::quote, not pasted raw.
  in.write("www/storage/private/direct-print.flag", R"({"Printer":"Bar & <Kitchen>"})");
  test::HttpStub app("0.0.0.0", port, 302);
  ASSERT_TRUE(app.listening());
  RunResult r = in.run({});
  EXPECT_EQ(r.status, 0) << r.output;
  auto argv = in.browserArgs(30s);
  ASSERT_TRUE(argv) << r.output;
  // The direct-print flag is what turns on --kiosk-printing.
  EXPECT_EQ(*argv, windowCommand(in, port, true));
  EXPECT_EQ(test::readText(in.windowProfilePath() / "Default" / "Preferences"),
            R"({"printing":{"print_preview_sticky_settings":{"appState":)" +
                json::quote(printPreviewState("Bar & <Kitchen>")) + "}}}");
}

TEST(MainStart, ServerOnlyOpensNoWindow) {
  Install in;
  in.useStandInBrowser();
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");
  test::HttpStub app("0.0.0.0", port, 302);
  ASSERT_TRUE(app.listening());
  // --server ends with status 0, and no browser argv appears within 2 s.
  EXPECT_EQ(in.run({"--server"}).status, 0);
  // The launcher has ended; a window it had started would have recorded by now.
  EXPECT_FALSE(in.browserArgs(2s));
}

}  // namespace
}  // namespace kc::e2e
