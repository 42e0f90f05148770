#include "lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "helper.h"
#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;

struct FakeLife {
  bool running = false;
  bool installs = false;
  std::vector<std::string> calls;

  HelperLife life() {
    HelperLife l;
    l.running = [this] {
      calls.push_back("running?");
      return running;
    };
    l.serve = [this](const std::string& home) {
      calls.push_back("serve " + home);
      return true;
    };
    l.install = [this](const std::string& exe) {
      calls.push_back("install " + exe);
      return installs;
    };
    l.autostart = [this](const std::string& exe) { calls.push_back("autostart " + exe); };
    l.showInfo = [this](const std::string& title, const std::string& text) {
      calls.push_back("info " + title + (text == alreadyRunningMessage ? " already" : " ?"));
    };
    l.showInfoAside = [this](const std::string& title, const std::string& text) {
      calls.push_back("aside " + title + (text == welcomeMessage ? " welcome" : " ?"));
    };
    return l;
  }
};

TEST(PrintHelperRole, ActionsByArgumentAndProbe) {
  struct Case {
    std::string arg;
    bool running, installs;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"--print-helper", true, false, {"running?"}},
      {"--print-helper", false, false, {"running?", "serve H"}},
      {"--quiet", true, false, {"running?"}},
      {"--quiet", false, false, {"running?", "autostart E", "serve H"}},
      {"", true, false, {"running?", "info Kelmor Print already"}},
      {"--QUIET", true, false, {"running?", "info Kelmor Print already"}},
      {"--server", false, true, {"running?", "install E"}},
      {"", false, false, {"running?", "install E", "autostart E", "aside Kelmor Print welcome", "serve H"}},
  };
  for (const auto& c : cases) {
    FakeLife f;
    f.running = c.running;
    f.installs = c.installs;
    printHelper("H", "E", c.arg, f.life());
    EXPECT_EQ(f.calls, c.calls) << "[" << c.arg << "] running " << c.running;
  }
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
