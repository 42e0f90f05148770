// A real browser takes the seeded profile: Debian's Chromium creates the
// window profile, the printer is seeded into it, and Chromium started on it
// again keeps the printer and its own settings when it rewrites the file.
//
// Chromium runs headless in a network namespace of its own with nothing but
// an unconfigured loopback, so that it cannot reach any network; every run is
// bounded by timeout(1).
#include <gtest/gtest.h>

#include "json.h"
#include "os.h"
#include "printer.h"
#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;

class ChromiumRig {
 public:
  ChromiumRig() {
    fs::create_directories(dir_.path() / "home");
    profile_ = test::utf8(dir_.path() / "Local App Data" / "KelmorCloud" / "window");
  }
  const std::string& profile() const { return profile_; }
  std::string preferencesPath() const { return joinPath({profile_, "Default", "Preferences"}); }
  std::string log() const { return test::readText(dir_.path() / "chromium.log"); }

  // Runs Chromium once on the profile, to the end of loading a blank page.
  std::optional<int> run() const {
    Child c;
    c.program = "timeout";
    c.args = {"-k",
              "5",
              "60",
              "unshare",
              "--net",
              "chromium",
              "--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--disable-quic",
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--host-resolver-rules=MAP * ~NOTFOUND",
              "--user-data-dir=" + profile_,
              "--dump-dom",
              "about:blank"};
    std::vector<std::string> env;
    for (auto& e : environment())
      if (!e.starts_with("HOME=") && !e.starts_with("XDG_") && !e.starts_with("DISPLAY=")) env.push_back(e);
    const std::string home = test::utf8(dir_.path() / "home");
    env.push_back("HOME=" + home);
    env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
    env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
    c.env = env;
    c.outputFile = test::utf8(dir_.path() / "chromium.log");
    return runAndWait(c);
  }

 private:
  test::TempDir dir_{"chromium"};
  std::string profile_;
};

const json::Value* member(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (auto key : path) {
    if (!at->isObject() || !(at = at->find(key))) return nullptr;
  }
  return at;
}

TEST(ChromiumProfile, KeepsTheSeededPrinterAndItsOwnSettings) {
  const std::string printer = "Bar & <Kitchen>";
  ChromiumRig rig;
  ASSERT_EQ(rig.run(), 0) << rig.log();
  auto created = readFile(rig.preferencesPath());
  ASSERT_TRUE(created) << rig.log();
  auto before = json::parseTree(*created);
  ASSERT_TRUE(before && before->isObject()) << *created;
  ASSERT_GT(before->members.size(), 5u) << *created;

  ASSERT_EQ(seedPrinter(rig.profile(), printer), std::nullopt);
  auto seededText = readFile(rig.preferencesPath());
  ASSERT_TRUE(seededText);
  auto seeded = json::parseTree(*seededText);
  ASSERT_TRUE(seeded);
  // Seeding changed nothing of Chromium's but the print-preview branch.
  for (const auto& [key, value] : before->members) {
    if (key == "printing") continue;
    const json::Value* kept = seeded->find(key);
    ASSERT_TRUE(kept) << key;
    EXPECT_EQ(json::write(*kept), json::write(value)) << key;
  }

  ASSERT_EQ(rig.run(), 0) << rig.log();
  auto rewrittenText = readFile(rig.preferencesPath());
  ASSERT_TRUE(rewrittenText);
  // Chromium wrote the file anew (it leaves "<" unescaped, we do not)...
  EXPECT_NE(*rewrittenText, *seededText);
  auto rewritten = json::parseTree(*rewrittenText);
  ASSERT_TRUE(rewritten && rewritten->isObject()) << *rewrittenText;
  // ...and kept the printer as the remembered destination,
  const json::Value* appState = member(*rewritten, {"printing", "print_preview_sticky_settings", "appState"});
  ASSERT_TRUE(appState) << *rewrittenText;
  EXPECT_EQ(appState->text, printPreviewState(printer));
  // ...and its own settings: it did not take the file for damaged and start afresh.
  for (const auto& [key, value] : before->members) EXPECT_TRUE(rewritten->find(key)) << key;
  const json::Value* version = member(*before, {"profile", "created_by_version"});
  ASSERT_TRUE(version);
  const json::Value* versionAfter = member(*rewritten, {"profile", "created_by_version"});
  ASSERT_TRUE(versionAfter);
  EXPECT_EQ(versionAfter->text, version->text);
}

}  // namespace
}  // namespace kc
