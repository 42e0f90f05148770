#include "window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "browser.h"
#include "install.h"
#include "json.h"
#include "launcher.h"
#include "printer.h"
#include "support/testutil.h"

#ifdef _WIN32
#include <windows.h>

#include "wintext.h"
#else
#include <stdlib.h>
#endif

namespace kc {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Sets (or with nullptr removes) an environment variable for this process
// and the children it starts, and puts the old value back at the end.
class ScopedEnv {
 public:
  // old_ is declared after name_, so getEnv(name_) already sees the moved-in name; the old value
  // is taken before put overwrites it.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)), old_(getEnv(name_)) { put(value); }
  // An empty old_ means the variable was absent before, so it is removed again rather than set to
  // an empty string.
  ~ScopedEnv() { put(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const char* value) {
#ifdef _WIN32
    // A null value pointer deletes the variable, matching unsetenv on the other branch.
    SetEnvironmentVariableW(widenLossy(name_).c_str(), value ? widenLossy(value).c_str() : nullptr);
#else
    // The third argument 1 lets setenv overwrite an existing value; without it a nested ScopedEnv
    // would have no effect.
    if (value)
      ::setenv(name_.c_str(), value, 1);
    else
      ::unsetenv(name_.c_str());
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// The argv that a browser stand-in recorded, once it has run; nothing after
// the time limit.
std::optional<Args> recorded(const std::string& standIn, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A file that is not a JSON array comes back as {"(unreadable)", raw text}, so the assertion
    // prints the content instead of failing with a timeout.
    if (auto text = readFile(standIn + ".json")) {
      auto v = json::parse(*text);
      if (!v || v->kind != json::Value::Kind::Array) return Args{"(unreadable)", *text};
      Args out;
      for (const auto& item : v->items) out.push_back(item.text);
      return out;
    }
    // The deadline is checked only after a read attempt, so a file that appears just at the limit
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binary mode writes the bytes unchanged, with no newline translation on Windows.
void writeText(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Puts a copy of the browser stand-in at `path`.
void placeBrowser(const std::string& path) {
  // Candidate paths are nested several folders deep inside the temporary folder, so the parents
  // are created first; overwrite allows the same path to be placed again.
  fs::path p = test::fromUtf8(path);
  fs::create_directories(p.parent_path());
  fs::copy_file(test::fromUtf8(test::besideTest("browser_echo")), p, fs::copy_options::overwrite_existing);
}

// Every browser place of this platform points into a temporary folder, the
// window profile under a folder whose name holds spaces, and the install
// folder is one of our own, for direct-print.flag.
class WindowRig {
 public:
  // Members are initialised in declaration order: dir_ first, so appData_ and the PATH value can
  // be built from its path. On other platforms PATH becomes bin1:bin2, both inside the temporary
  // folder.
  WindowRig()
      : appData_(test::utf8(dir_.path() / "Local App Data")),
        savedHome_(installFolder())
#ifdef _WIN32
        ,
        x86_("ProgramFiles(x86)", test::utf8(dir_.path() / "Program Files (x86)").c_str()),
        x64_("ProgramFiles", test::utf8(dir_.path() / "Program Files").c_str()),
#else
        ,
        path_("PATH", (test::utf8(dir_.path() / "bin1") + ":" + test::utf8(dir_.path() / "bin2")).c_str()),
#endif
        local_("LOCALAPPDATA", appData_.c_str()) {
    // An empty home folder means no direct-print.flag exists unless a test writes one.
    fs::create_directories(dir_.path() / "home");
    setInstallFolder(test::utf8(dir_.path() / "home"));
  }
  // Only the install folder needs manual restoring; the ScopedEnv members put the variables back
  // in their own destructors.
  ~WindowRig() { setInstallFolder(savedHome_); }

  const test::TempDir& dir() const { return dir_; }
  // Builds the same layout the code is expected to use, e.g. "<tmp>/Local App
  // Data/KelmorCloud/window"; the space in the name exercises quoting of arguments.
  std::string profile() const { return appData_ + pathSeparator + "KelmorCloud" + pathSeparator + "window"; }
  // at() throws if the index is past the platform's list, so a test does not index out of bounds
  // silently.
  std::string candidate(std::size_t i) const { return browserCandidates().at(i); }

 private:
  test::TempDir dir_{"window"};
  std::string appData_;
  std::string savedHome_;
#ifdef _WIN32
  ScopedEnv x86_, x64_;
#else
  ScopedEnv path_;
#endif
  ScopedEnv local_;
};

Args expectedArgs(const std::string& program, const std::string& address, const std::string& profile, bool kiosk) {
  Args a = {program};
  for (auto& x : windowArgs(address, profile, kiosk)) a.push_back(x);
  return a;
}

TEST(WindowArgs, FixedOrder) {
  EXPECT_EQ(windowArgs("http://127.0.0.1:8080/", "C:\\Users\\A B\\AppData\\Local\\KelmorCloud\\window", true),
            (Args{"--app=http://127.0.0.1:8080/", "--user-data-dir=C:\\Users\\A B\\AppData\\Local\\KelmorCloud\\window",
                  "--no-first-run", "--no-default-browser-check", "--start-maximized", "--kiosk-printing"}));
  // With kiosk false the list drops to five entries, one fewer than the six above.
  EXPECT_EQ(windowArgs("x", "p", false).size(), 5u);
}

TEST(WindowProfile, UnderLocalAppDataOrRelative) {
  {
    ScopedEnv local("LOCALAPPDATA", "/data/u");
    EXPECT_EQ(windowProfile(), joinPath({"/data/u", "KelmorCloud", "window"}));
  }
  // With LOCALAPPDATA removed, the profile falls back to a relative path.
  ScopedEnv none("LOCALAPPDATA", nullptr);
  EXPECT_EQ(windowProfile(), joinPath({"KelmorCloud", "window"}));
}

#ifdef _WIN32
TEST(BrowserCandidates, EdgeBeforeChromeInTheirOrder) {
  ScopedEnv x86("ProgramFiles(x86)", "C:\\PF86");
  ScopedEnv x64("ProgramFiles", "C:\\PF");
  ScopedEnv local("LOCALAPPDATA", "C:\\U\\Local");
  EXPECT_EQ(
      browserCandidates(),
      (Args{"C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe", "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
            "C:\\PF\\Google\\Chrome\\Application\\chrome.exe", "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
            "C:\\U\\Local\\Google\\Chrome\\Application\\chrome.exe"}));
  // 32-bit Windows has no ProgramFiles(x86): those two become relative.
  ScopedEnv unset("ProgramFiles(x86)", nullptr);
  // Only the two entries built from ProgramFiles(x86), indices 0 and 3, lose their prefix; the
  // others keep theirs.
  auto c = browserCandidates();
  EXPECT_EQ(c[0], "Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(c[3], "Google\\Chrome\\Application\\chrome.exe");
}
#else
TEST(BrowserCandidates, ChromiumFamilyAlongPath) {
  // The empty entry between the colons yields no candidates. 12 results over two folders means six
  // names, each tried along PATH before the next name: index 8 is the fifth name in /a.
  ScopedEnv path("PATH", "/a::/b");
  auto c = browserCandidates();
  ASSERT_EQ(c.size(), 12u);
  EXPECT_EQ(c[0], "/a/microsoft-edge");
  EXPECT_EQ(c[1], "/b/microsoft-edge");
  EXPECT_EQ(c[8], "/a/chromium");
}
#endif

TEST(OpenWindow, FirstCandidateWinsWithExactArguments) {
  WindowRig rig;
  const std::string first = rig.candidate(0), later = rig.candidate(2);
  // A later candidate is placed too, so the test shows that the earlier one is chosen and the
  // later one never runs.
  placeBrowser(later);
  placeBrowser(first);
  openWindow("http://127.0.0.1:8080/");
  auto got = recorded(first);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expectedArgs(first, "http://127.0.0.1:8080/", rig.profile(), false));
  EXPECT_NE(rig.profile().find("Local App Data"), std::string::npos);
  EXPECT_FALSE(fileExists(later + ".json"));
  // No setting: the profile is not created by us.
  EXPECT_FALSE(fileExists(rig.profile()));
}

TEST(OpenWindow, LastCandidateIsFound) {
  WindowRig rig;
  const auto all = browserCandidates();
  const std::string last = all.back();
  placeBrowser(last);
  openWindow("http://127.0.0.1:9/");
  auto got = recorded(last);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expectedArgs(last, "http://127.0.0.1:9/", rig.profile(), false));
}

// Candidate 0 is a folder and candidate 1 a text file, so both fail to start and openWindow must
// go on to candidate 2.
TEST(OpenWindow, CandidatesThatCannotStartArePassedOver) {
  WindowRig rig;
  // The first is a folder, the second a file that is no program.
  fs::create_directories(test::fromUtf8(rig.candidate(0)));
  fs::path damaged = test::fromUtf8(rig.candidate(1));
  fs::create_directories(damaged.parent_path());
  writeText(damaged, "this is not a program");
  const std::string third = rig.candidate(2);
  placeBrowser(third);
  openWindow("http://127.0.0.1:8080/");
  auto got = recorded(third);
  ASSERT_TRUE(got);
  // Index 1 is the first argument after the program path.
  EXPECT_EQ(got->at(1), "--app=http://127.0.0.1:8080/");
}

TEST(OpenWindow, DirectPrintSettingSeedsBeforeTheStart) {
  WindowRig rig;
  const std::string browser = rig.candidate(0);
  placeBrowser(browser);
  // The printer name holds & and <> so that both the escaping by printPreviewState and the JSON
  // quoting are checked.
  rig.dir().write("home/www/storage/private/direct-print.flag", R"({"printer":"Bar & <Kitchen>"})");
  openWindow("http://127.0.0.1:8080/");
  auto got = recorded(browser);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expectedArgs(browser, "http://127.0.0.1:8080/", rig.profile(), true));
  auto prefs = readFile(joinPath({rig.profile(), "Default", "Preferences"}));
  ASSERT_TRUE(prefs);
  // appState holds a string, so the value from printPreviewState is quoted JSON nested inside the
  // JSON of Preferences.
  EXPECT_EQ(*prefs, R"({"printing":{"print_preview_sticky_settings":{"appState":)" +
                        json::quote(printPreviewState("Bar & <Kitchen>")) + "}}}");
}

TEST(OpenWindow, SettingWithoutPrinterGivesKioskPrintingOnly) {
  WindowRig rig;
  const std::string browser = rig.candidate(0);
  placeBrowser(browser);
  // A flag with a byte-order mark sits in the private folder while home holds another flag. The
  // test requires kiosk printing (seven entries: program plus six) yet no profile written.
  rig.dir().write("home/www/storage/private/direct-print.flag", "\xEF\xBB\xBF{\"printer\":\"Bar\"}");
  rig.dir().write("home/direct-print.flag", R"({"printer":"Kitchen"})");
  openWindow("http://127.0.0.1:8080/");
  auto got = recorded(browser);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back(), "--kiosk-printing");
  EXPECT_EQ(got->size(), 7u);
  EXPECT_FALSE(fileExists(rig.profile()));
}

TEST(OpenWindow, UnwritableProfileStillOpensWithKioskPrinting) {
  WindowRig rig;
  const std::string browser = rig.candidate(0);
  placeBrowser(browser);
  rig.dir().write("home/direct-print.flag", R"({"printer":"Bar"})");
  // A folder sitting where Preferences should go makes writing it fail; the window must still open
  // with kiosk printing.
  fs::create_directories(test::fromUtf8(joinPath({rig.profile(), "Default", "Preferences"})));
  openWindow("http://127.0.0.1:8080/");
  auto got = recorded(browser);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back(), "--kiosk-printing");
}

TEST(OpenWindow, MainComputerStartOpensTheWindowAtTheAppPort) {
  WindowRig rig;
  const std::string browser = rig.candidate(0);
  placeBrowser(browser);
  rig.dir().write("home/direct-print.flag", R"({"printer":"Kitchen"})");
  auto appPort = test::freePort();
  // Any HTTP answer, here 404, shows that something already listens on the app port.
  test::HttpStub app("127.0.0.1", appPort, 404);  // the application answers already
  ASSERT_TRUE(app.listening());
  Roles roles = productRoles();
  std::vector<std::string> helpers, boxes;
  roles.startHelper = [&](const std::string& exe) { helpers.push_back(exe); };
  roles.alert = [&](std::string_view, std::string_view text) { boxes.emplace_back(text); };
  // The callbacks record helper starts and alert texts instead of running them. The test expects
  // one helper start, no alerts, and a window at the app port with kiosk printing.
  chooseRole(roles, installFolder(), appPort, "KelmorCloud.exe", "");
  auto got = recorded(browser);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expectedArgs(browser, "http://127.0.0.1:" + std::to_string(appPort) + "/", rig.profile(), true));
  EXPECT_EQ(helpers, (Args{"KelmorCloud.exe"}));
  EXPECT_TRUE(boxes.empty());
}

#ifdef _WIN32
// Wine's url.dll hands the address to winebrowser, which runs the programs
// named in HKCU\Software\Wine\WineBrowser "Browsers": point it at a script
// that records its argument.
class WineBrowserStub {
 public:
  // wine_get_unix_file_name is looked up in kernel32 at run time; if it is not found, ready_ stays
  // false and the test's ASSERT fails.
  explicit WineBrowserStub(const fs::path& folder) : out_(folder / "opened.txt") {
    using UnixName = char*(CDECL*)(const wchar_t*);
    auto toUnix = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!toUnix) return;
    fs::path script = folder / "stub.sh";
    // The script writes to opened.tmp and then renames it, so opened.txt only appears once its
    // content is complete.
    writeText(script,
              "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened.tmp\"\n"
              "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened.txt\"\n");
    // The returned buffer comes from the process heap and is freed there after it is copied into
    // value.
    char* unixScript = toUnix(script.wstring().c_str());
    if (!unixScript) return;
    std::wstring value = L"/bin/sh " + widenLossy(unixScript);
    HeapFree(GetProcessHeap(), 0, unixScript);
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key_, nullptr) != ERROR_SUCCESS)
      return;
    wchar_t old[1024];
    DWORD size = sizeof old, type = 0;
    // Only a REG_SZ value that fits in 1024 wide characters is saved for restoring; otherwise the
    // destructor deletes the value.
    if (RegQueryValueExW(key_, L"Browsers", nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS &&
        type == REG_SZ)
      old_ = std::wstring(old, size / sizeof(wchar_t));
    // The size in bytes includes the terminating null character.
    ready_ = RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~WineBrowserStub() {
    // A null key_ means the registry key was never opened, so there is nothing to restore.
    if (!key_) return;
    if (old_)
      RegSetValueExW(key_, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(old_->c_str()),
                     DWORD(old_->size() * sizeof(wchar_t)));
    else
      RegDeleteValueW(key_, L"Browsers");
    RegCloseKey(key_);
  }
  bool ready() const { return ready_; }
  std::optional<std::string> opened(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(out_)) return test::readText(out_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  fs::path out_;
  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
  bool ready_ = false;
};
#endif

TEST(OpenWindow, NoBrowserHandsTheAddressToTheDefaultBrowser) {
  WindowRig rig;
  rig.dir().write("home/direct-print.flag", R"({"printer":"Bar"})");
  const std::string address = "http://127.0.0.1:9/app?x=1&y=2";
#ifdef _WIN32
  WineBrowserStub stub(rig.dir().path());
  ASSERT_TRUE(stub.ready());
  openWindow(address);
  auto opened = stub.opened();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, address);
#else
  // xdg-open is looked up along PATH, where the stand-in is the only program.
  const std::string xdgOpen = test::utf8(rig.dir().path() / "bin2" / "xdg-open");
  placeBrowser(xdgOpen);
  openWindow(address);
  auto got = recorded(xdgOpen);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Args{"xdg-open", address}));
#endif
  // The profile was seeded all the same.
  EXPECT_TRUE(fileExists(joinPath({rig.profile(), "Default", "Preferences"})));
}

}  // namespace
}  // namespace kc
