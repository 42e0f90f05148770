#include "lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "build.h"
#include "helper.h"
#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;

// A start's world, told in turns: what each look at the port finds, what
// each question to the older helper gets, whether each try to serve gets the
// port. Each pause moves the clock on by a second.
struct FakeLife {
  std::vector<HelperFound> finds = {{}};  // the last one repeats
  std::vector<Asked> asks = {Asked::left};
  std::string askWhy = "cannot be asked to leave: it has no door";
  std::vector<bool> serves = {true};
  bool installs = false;
  bool startsInstalled = false;  // an installed copy that is not this one
  std::vector<std::string> calls;
  std::chrono::steady_clock::time_point clock{};

  template <class T>
  static T next(std::vector<T>& v) {
    T x = v.front();
    if (v.size() > 1) v.erase(v.begin());
    return x;
  }

  HelperLife life() {
    HelperLife l;
    l.build = "1.0.0";
    l.find = [this] {
      calls.push_back("find");
      return next(finds);
    };
    l.askToLeave = [this](bool untilGone, std::string& why) {
      calls.push_back(untilGone ? "leave, wait for the end" : "leave");
      why = askWhy;
      return next(asks);
    };
    l.serve = [this](const std::string& home, std::chrono::milliseconds patience) {
      calls.push_back("serve " + home + (patience.count() ? " patiently" : ""));
      return next(serves);
    };
    l.install = [this](const std::string& exe) {
      calls.push_back("install " + exe);
      return installs;
    };
    l.startInstalled = [this](const std::string& exe) {
      calls.push_back("start installed " + exe);
      return startsInstalled;
    };
    l.autostart = [this](const std::string& exe) { calls.push_back("autostart " + exe); };
    l.log = [this](const std::string& home, std::string_view event) {
      calls.push_back("log " + home + ": " + std::string(event));
    };
    l.showInfo = [this](const std::string& title, const std::string& text) {
      calls.push_back("info " + title + (text == alreadyRunningMessage ? " already" : " ?"));
    };
    l.showInfoAside = [this](const std::string& title, const std::string& text) {
      calls.push_back("aside " + title + (text == welcomeMessage ? " welcome" : " ?"));
    };
    l.now = [this] { return clock; };
    l.pause = [this] { clock += std::chrono::seconds(1); };
    return l;
  }
};

const HelperFound noneFound{FoundHelper::none, ""};
const HelperFound olderFound{FoundHelper::older, "0.9.0"};
const HelperFound sameFound{FoundHelper::current, "1.0.0"};
const HelperFound newerFound{FoundHelper::current, "1.1.0"};
const HelperFound otherFound{FoundHelper::other, ""};
const HelperFound silentFound{FoundHelper::silent, ""};

const std::string sameServes = "log H: print helper: build 1.0.0 serves already; this start (build 1.0.0) ends";
const std::string newerServes = "log H: print helper: build 1.1.0 serves already; this start (build 1.0.0) ends";
// A start that installed itself ends once its installed copy started.
const std::string installedItself =
    "log H: print helper: build 1.0.0 was installed and its installed copy started; this start ends";
const std::string notAHelper =
    "log H: print helper: port 9188 is held by a program that is not a print helper; this start ends";

TEST(PrintHelperRole, ActionsByArgumentAndProbe) {
  struct Case {
    std::string arg;
    HelperFound found;
    bool installs;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"--print-helper", sameFound, false, {"find", sameServes}},
      {"--print-helper", noneFound, false, {"find", "serve H"}},
      {"--quiet", newerFound, false, {"find", newerServes}},
      {"--quiet", noneFound, false, {"find", "autostart E", "serve H"}},
      {"", sameFound, false, {"find", sameServes, "info Kelmor Print already"}},
      {"--QUIET", sameFound, false, {"find", sameServes, "info Kelmor Print already"}},
      {"", otherFound, false, {"find", notAHelper, "info Kelmor Print already"}},
      {"--print-helper", otherFound, false, {"find", notAHelper}},
      {"--server", noneFound, true, {"find", "install E", installedItself}},
      {"", noneFound, false, {"find", "install E", "autostart E", "aside Kelmor Print welcome", "serve H"}},
      // An older helper is asked to leave; a start by the user waits for its
      // process to end (its file is then free to be replaced).
      {"--print-helper", olderFound, false, {"find", "leave", "serve H patiently"}},
      {"--quiet", olderFound, false, {"find", "leave", "autostart E", "serve H patiently"}},
      {"", olderFound, true, {"find", "leave, wait for the end", "install E", installedItself}},
      {"",
       olderFound,
       false,
       {"find", "leave, wait for the end", "install E", "start installed E", "autostart E",
        "aside Kelmor Print welcome", "serve H patiently"}},
  };
  for (const auto& c : cases) {
    FakeLife f;
    f.finds = {c.found};
    f.installs = c.installs;
    printHelper("H", "E", c.arg, f.life());
    EXPECT_EQ(f.calls, c.calls) << "[" << c.arg << "] found " << int(c.found.kind);
  }
}

// A user start whose installed copy stays in use after the older helper
// left starts that copy again as it is, never itself from the download.
TEST(PrintHelperRole, AnInstalledCopyInUseStartsAgain) {
  FakeLife f;
  f.finds = {olderFound};
  f.startsInstalled = true;
  printHelper("H", "E", "", f.life());
  EXPECT_EQ(f.calls, (std::vector<std::string>{
                         "find", "leave, wait for the end", "install E", "start installed E",
                         "log H: print helper: the installed copy could not be replaced; it starts again as it is"}));
  // Without an older helper asked to leave, nothing is started in its place.
  FakeLife g;
  g.startsInstalled = true;
  printHelper("H", "E", "", g.life());
  EXPECT_EQ(g.calls,
            (std::vector<std::string>{"find", "install E", "autostart E", "aside Kelmor Print welcome", "serve H"}));
}

// An older helper that cannot be asked, or does not let go of the port:
// the start behaves as when a current one answers, and the log says why.
TEST(PrintHelperRole, AnOlderHelperThatStaysIsLoggedAndKept) {
  const std::string refused =
      "log H: print helper: the running older helper cannot be asked to leave: it has no door; "
      "it goes on serving";
  const std::string kept =
      "log H: print helper: the running older helper did not let go of port 9188 within 5 s; it goes on serving";
  struct Case {
    std::string arg;
    bool refuses;
    std::vector<std::string> calls;
  };
  // One without a door is looked at again for a moment: one that has just
  // taken over has it a moment after it listens.
  const Case cases[] = {
      {"--print-helper", true, {"find", "leave", "find", "leave", "find", "leave", refused}},
      {"--quiet", true, {"find", "leave", "find", "leave", "find", "leave", refused}},
      {"",
       true,
       {"find", "leave, wait for the end", "find", "leave, wait for the end", "find", "leave, wait for the end",
        refused, "info Kelmor Print already"}},
  };
  for (const auto& c : cases) {
    FakeLife f;
    f.finds = {olderFound};
    f.asks = {Asked::stays};
    printHelper("H", "E", c.arg, f.life());
    EXPECT_EQ(f.calls, c.calls) << "[" << c.arg << "]";
  }
  // Asked again each time it is found, until the start's limit.
  FakeLife f;
  f.finds = {olderFound};
  f.serves = {false};
  printHelper("H", "E", "--print-helper", f.life());
  ASSERT_GE(f.calls.size(), 4u);
  EXPECT_EQ(f.calls.back(), kept);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "serve H patiently"), 11);
}

// Starts that race: whoever holds the port changes between two looks; each
// start looks again until it serves, or finds a helper as new, or its time
// is up, and every end without serving is logged.
TEST(PrintHelperRole, RacesEndServingOrSayingWhy) {
  struct Case {
    const char* what;
    std::vector<HelperFound> finds;
    std::vector<Asked> asks;
    std::vector<bool> serves;
    std::vector<std::string> calls;
  };
  const std::string unanswered =
      "log H: print helper: the program on port 9188 did not answer /ping within 10 s; it goes on serving";
  const Case cases[] = {
      {"a cold start loses the port to a newer one",
       {noneFound, newerFound},
       {},
       {false},
       {"find", "serve H", "find", newerServes}},
      {"a cold start loses the port to an older one, and takes it over",
       {noneFound, olderFound},
       {Asked::left},
       {false, true},
       {"find", "serve H", "find", "leave", "serve H patiently"}},
      {"the older one was followed by a newer one before the question",
       {olderFound, newerFound},
       {Asked::changed},
       {},
       {"find", "leave", "find", newerServes}},
      {"the older one was followed by another older one",
       {olderFound, olderFound},
       {Asked::changed, Asked::left},
       {true},
       {"find", "leave", "find", "leave", "serve H patiently"}},
      {"another start took the port the older one let go of",
       {olderFound, sameFound},
       {Asked::left},
       {false},
       {"find", "leave", "serve H patiently", "find", sameServes}},
      {"an older one whose door is not there yet",
       {olderFound, olderFound},
       {Asked::stays, Asked::left},
       {true},
       {"find", "leave", "find", "leave", "serve H patiently"}},
      {"a listener that does not answer /ping, then none",
       {silentFound, noneFound},
       {},
       {true},
       {"find", "find", "serve H"}},
  };
  for (const auto& c : cases) {
    FakeLife f;
    f.finds = c.finds;
    if (!c.asks.empty()) f.asks = c.asks;
    if (!c.serves.empty()) f.serves = c.serves;
    printHelper("H", "E", "--print-helper", f.life());
    EXPECT_EQ(f.calls, c.calls) << c.what;
  }
  // A listener that never answers /ping: logged once the start's time is up.
  FakeLife f;
  f.finds = {silentFound};
  printHelper("H", "E", "--print-helper", f.life());
  EXPECT_EQ(f.calls.back(), unanswered);
  EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "find"), 11);
  // One that does not answer at its door: asked again, then logged.
  FakeLife g;
  g.finds = {olderFound};
  g.asks = {Asked::changed};
  g.askWhy = "did not answer at its door within 1000 ms";
  printHelper("H", "E", "--quiet", g.life());
  EXPECT_EQ(g.calls.back(),
            "log H: print helper: the running older helper did not answer at its door within 1000 ms; it goes on "
            "serving");
  EXPECT_EQ(std::count(g.calls.begin(), g.calls.end(), "autostart E"), 0);
}

TEST(HelperBuilds, CompareNumberByNumber) {
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1}, {"1.9.0", "1.10.0", -1}, {"1.0.0", "1.0.0", 0}, {"1.0", "1.0.0", 0},
      {"2", "1.99.99", 1},    {"0.9.1", "1.0.0", -1},  {"", "0.0.1", -1},     {"", "", 0},
      {"1.x", "0.1", -1},     {"1..0", "0.1", -1},     {"1.0.", "0.1", -1},   {"99999999999999999999999", "1", -1},
  };
  for (const auto& c : cases) {
    const int r = compareBuilds(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(HelperBuilds, PingRepliesTellOlderFromCurrent) {
  struct Case {
    int status;
    std::string body;
    FoundHelper found;
  };
  const Case cases[] = {
      {200, R"({"app":"kelmor-print","build":"1.9.0","printers":[],"version":"1.0.0"})", FoundHelper::older},
      {200, R"({"app":"kelmor-print","build":"1.10.0","printers":[],"version":"1.0.0"})", FoundHelper::current},
      {200, R"({"app":"kelmor-print","build":"1.10.1","printers":[],"version":"1.0.0"})", FoundHelper::current},
      // A helper from before builds were told.
      {200, R"({"app":"kelmor-print","printers":[],"version":"1.0.0"})", FoundHelper::older},
      {200, R"({"app":"kelmor-print","build":7})", FoundHelper::older},
      // Not a helper: left alone, whatever it says.
      {200, R"({"app":"other","build":"0.1"})", FoundHelper::other},
      {200, "not json", FoundHelper::other},
      {200, "[]", FoundHelper::other},
      {403, R"({"app":"kelmor-print","build":"0.1"})", FoundHelper::other},
      {404, "404 page not found\n", FoundHelper::other},
  };
  for (const auto& c : cases) EXPECT_EQ(judgePing(c.status, c.body, "1.10.0"), c.found) << c.body;
}

TEST(PrintHelperRole, MessagesAreExact) {
  EXPECT_EQ(std::string(welcomeMessage),
            "Kelmor Print is on. It starts by itself with Windows.\n\nIn Kelmor, open Restaurant \xE2\x86\x92 "
            "Printer setup and choose a printer for each job (bill, KOT\xE2\x80\xA6).");
  EXPECT_EQ(std::string(alreadyRunningMessage).substr(0, 51), "Kelmor Print is already running on this computer.\n\n");
}

class InstallSelf : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getEnv("LOCALAPPDATA");
    test::setEnv("LOCALAPPDATA", local_.str().c_str());
  }
  void TearDown() override { test::setEnv("LOCALAPPDATA", saved_ ? saved_->c_str() : nullptr); }
  // A program that ends at once stands for the helper's executable.
  fs::path putProgram(const test::TempDir& dir, std::string_view name) {
    fs::path p = dir.path() / test::fromUtf8(name);
    fs::copy_file(test::fromUtf8(test::besideTest("argv_echo")), p);
    return p;
  }
  test::TempDir local_{"local app data"};
  std::optional<std::string> saved_;
};

TEST_F(InstallSelf, CopiesBothFilesAndStartsTheCopy) {
  test::TempDir downloads("down loads");
  fs::path exe = putProgram(downloads, "KelmorPrint.exe");
  downloads.write("kelmor-print.json", "{\"origins\":[\"https://shop.example\"]}");
  ASSERT_TRUE(installSelf(test::utf8(exe)));
  fs::path target = local_.path() / "KelmorPrint";
  EXPECT_EQ(test::readText(target / "KelmorPrint.exe"), test::readText(exe));
  EXPECT_EQ(test::readText(target / "kelmor-print.json"), "{\"origins\":[\"https://shop.example\"]}");

  // A newer executable without settings beside it keeps the installed settings.
  test::TempDir again("again");
  fs::path exe2 = putProgram(again, "kelmorprint-2.exe");
  // Windows keeps a running executable locked: wait for the first copy to end.
  bool installed = false;
  for (int i = 0; i < 100 && !installed; ++i) {
    installed = installSelf(test::utf8(exe2));
    if (!installed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(installed);
  EXPECT_EQ(test::readText(target / "kelmor-print.json"), "{\"origins\":[\"https://shop.example\"]}");
}

TEST_F(InstallSelf, TheInstalledCopyDoesNotInstallAgain) {
  fs::create_directories(local_.path() / "KelmorPrint");
  fs::path exe = local_.path() / "KelmorPrint" / "KelmorPrint.exe";
  fs::copy_file(test::fromUtf8(test::besideTest("argv_echo")), exe);
  EXPECT_FALSE(installSelf(test::utf8(exe)));
  // The same folder written in other letter case is the same folder.
  std::string upper = test::utf8(local_.path() / "KELMORPRINT" / "KelmorPrint.exe");
  EXPECT_FALSE(installSelf(upper));
}

TEST_F(InstallSelf, NothingWithoutLocalAppData) {
  test::setEnv("LOCALAPPDATA", "");
  test::TempDir dir("x");
  EXPECT_FALSE(installSelf(test::utf8(putProgram(dir, "KelmorPrint.exe"))));
  test::setEnv("LOCALAPPDATA", nullptr);
  EXPECT_FALSE(installSelf(test::utf8(putProgram(dir, "KelmorPrint2.exe"))));
}

TEST_F(InstallSelf, TheInstalledCopyStartsAgainAsItIs) {
  test::TempDir downloads("down loads");
  fs::path exe = putProgram(downloads, "KelmorPrint.exe");
  EXPECT_FALSE(startInstalledCopy(test::utf8(exe)));  // none installed
  fs::create_directories(local_.path() / "KelmorPrint");
  fs::path installed = local_.path() / "KelmorPrint" / "KelmorPrint.exe";
  fs::copy_file(test::fromUtf8(test::besideTest("argv_echo")), installed);
  EXPECT_TRUE(startInstalledCopy(test::utf8(exe)));
  EXPECT_FALSE(startInstalledCopy(test::utf8(installed)));  // the copy itself
}

TEST_F(InstallSelf, UnreadableExecutableFails) {
  EXPECT_FALSE(installSelf(test::utf8(local_.path() / "missing" / "KelmorPrint.exe")));
}

TEST(HelperProbe, AnyListenerCounts) {
  // Only meaningful when nothing else holds the helper port on this machine.
  if (helperRunning()) GTEST_SKIP() << "port 9188 is in use here";
  test::HttpStub other("127.0.0.1", helperPort, 404);
  if (!other.listening()) GTEST_SKIP() << "port 9188 could not be taken";
  EXPECT_TRUE(helperRunning());
  EXPECT_EQ(other.requests(), 0);  // connected and closed, nothing sent
}

}  // namespace
}  // namespace kc
