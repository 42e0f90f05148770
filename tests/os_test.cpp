// The platform layer's path rules and file replacement.
#include "os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "install.h"
#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;

const bool windows = pathSeparator == '\\';

TEST(Random, TwoDrawsDiffer) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a.data(), a.size()));
  ASSERT_TRUE(randomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);  // equal by chance: one time in 2^256
  EXPECT_TRUE(randomBytes(a.data(), 0));
}

TEST(Paths, FolderOfAFileAtARootKeepsTheSeparator) {
  struct Case {
    const char* path;
    const char* parent;
  };
  const std::vector<Case> cases = windows
                                      ? std::vector<Case>{{"E:\\KelmorCloud.exe", "E:\\"},
                                                          {"E:\\Kelmor\\KelmorCloud.exe", "E:\\Kelmor"},
                                                          {"E:/KelmorCloud.exe", "E:/"},
                                                          {"\\\\server\\share\\KelmorCloud.exe", "\\\\server\\share"},
                                                          {"\\\\?\\E:\\KelmorCloud.exe", "\\\\?\\E:\\"},
                                                          {"\\KelmorCloud.exe", "\\"},
                                                          {"KelmorCloud.exe", ""}}
                                      : std::vector<Case>{{"/KelmorCloud", "/"},
                                                          {"/opt/kelmor/KelmorCloud", "/opt/kelmor"},
                                                          {"/a:/KelmorCloud", "/a:"},
                                                          {"KelmorCloud", ""}};
  for (const Case& c : cases) EXPECT_EQ(parentPath(c.path), c.parent) << c.path;

  // The root's separator is not doubled when the files below it are named.
  const std::string root = windows ? "E:\\" : "/";
  const std::string sep(1, pathSeparator);
  EXPECT_EQ(joinPath({root, "www", "index.php"}), root + "www" + sep + "index.php");
  EXPECT_EQ(joinPath({"", "www"}), "www");
  EXPECT_EQ(joinPath({"a", "", "b"}), "a" + sep + "b");
}

TEST(Paths, WindowsRootsThatAreNotCreated) {
  struct Case {
    const char* path;
    std::size_t root;  // length of what is not a folder to create
  };
  const Case cases[] = {
      {"E:", 2},
      {"E:\\KelmorCloud\\www", 2},
      {"e:/KelmorCloud", 2},
      {"\\\\server\\share", 14},
      {"\\\\server\\share\\", 14},
      {"\\\\server\\share\\Kelmor\\Local", 14},
      {"//server/share/Kelmor", 14},
      {"\\\\server", 8},
      {"\\\\?\\E:\\Kelmor", 6},
      {"\\\\?\\E:", 6},
      {"\\\\.\\E:\\Kelmor", 6},
      {"\\\\?\\UNC\\server\\share\\Kelmor", 20},
      {"\\\\?\\unc\\server\\share", 20},
      {"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\Kelmor", 48},
      {"\\Kelmor\\www", 0},
      {"Kelmor\\www", 0},
      {"", 0},
      {"/home/kelmor", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsRootLength(c.path), c.root) << c.path;
}

TEST(MakeDirs, CreatesOnlyBelowTheRoot) {
  test::TempDir dir("make dirs");
  // Natively an absolute path; on Windows also the extended-length form of
  // it, whose "\\?\X:" prefix is no folder to create.
  std::vector<std::string> bases = {dir.str()};
  if (windows) bases.push_back("\\\\?\\" + dir.str());
  int n = 0;
  for (const auto& base : bases) {
    std::string target = joinPath({base, "a" + std::to_string(n++), "Local App Data", "KelmorCloud"});
    EXPECT_EQ(makeDirs(target), std::nullopt) << target;
    EXPECT_TRUE(isDirectory(target)) << target;
    EXPECT_EQ(makeDirs(target), std::nullopt) << target;  // already there
  }
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(test::utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReplaceFile, RetriesWhileAnotherProgramHoldsTheFile) {
  struct Case {
    const char* what;
    int busyTries;  // tries that fail as if a scanner held the file
    bool busy;      // the failures are of that kind, else another kind
    bool replaced;
    int tries;  // calls of the rename step in all
  };
  const Case cases[] = {
      {"held for three tries", 3, true, true, 4},
      {"held longer than the retries", 1000, true, false, 21},
      {"other failure, no retry", 1000, false, false, 1},
      {"free at once", 0, true, true, 1},
  };
  for (const Case& c : cases) {
    test::TempDir dir("replace");
    const std::string path = test::utf8(dir.path() / "client.json");
    dir.write("client.json", "old");
    int tries = 0;
    RenameFn rename = [&](const std::string& from, const std::string& to) {
      if (tries++ < c.busyTries) return RenameTry{false, c.busy, "held"};
      return renameOver(from, to);
    };
    Error e = replaceFile(path, "new", rename);
    EXPECT_EQ(!e, c.replaced) << c.what;
    if (e) {
      EXPECT_EQ(*e, "write " + path + ": held") << c.what;
    }
    EXPECT_EQ(tries, c.tries) << c.what;
    EXPECT_EQ(test::readText(dir.path() / "client.json"), c.replaced ? "new" : "old") << c.what;
    // No temporary file stays behind, whatever the outcome.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client.json"}) << c.what;
  }
}

TEST(Folders, ListedSyncedAndWhereUserDataLives) {
  test::TempDir dir;
  dir.write("a.txt", "1");
  dir.write("sub/b.txt", "2");
  auto names = listFolder(dir.str());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_FALSE(listFolder(dir.str() + pathSeparator + "missing"));
  EXPECT_FALSE(syncFolder(dir.str()));

  auto saved = [](const char* name) { return getEnv(name); };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    test::setEnv(name, v ? v->c_str() : nullptr);
  };
  if (windows) {
    auto before = saved("LOCALAPPDATA");
    test::setEnv("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
    EXPECT_EQ(userDataFolder(), "C:\\Users\\u\\AppData\\Local");
    restore("LOCALAPPDATA", before);
    return;
  }
  auto xdg = saved("XDG_DATA_HOME"), home = saved("HOME");
  test::setEnv("HOME", "/home/u");
  test::setEnv("XDG_DATA_HOME", "/data/u");
  EXPECT_EQ(userDataFolder(), "/data/u");
  test::setEnv("XDG_DATA_HOME", "relative");  // ignored, as the XDG rules say
  EXPECT_EQ(userDataFolder(), "/home/u/.local/share");
  test::setEnv("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(userDataFolder(), "/home/u/.local/share");
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

// The user's data folder never depends on where a program was started: a
// variable that is empty, unset or relative gives the folder the system
// knows (Windows), or none (elsewhere, without a home); so does the folder of
// the kept print jobs.
TEST(UserDataFolder, NeverARelativePath) {
  const char* name = windows ? "LOCALAPPDATA" : "XDG_DATA_HOME";
  auto before = getEnv(name), home = getEnv("HOME");
  if (!windows) test::setEnv("HOME", nullptr);
  test::setEnv(name, nullptr);
  const std::string system = userDataFolder();
  if (windows) {
    EXPECT_TRUE(isAbsolutePath(system)) << system;
  } else {
    EXPECT_EQ(system, "");
  }
  struct Case {
    const char* value;
    bool taken;  // the value itself is the folder
  };
  const Case cases[] = {{"", false},
                        {"KelmorData", false},
                        {windows ? "AppData\\Local" : "share/data", false},
                        {windows ? "C:AppData" : "./data", false},
                        {windows ? "C:\\Users\\u\\AppData\\Local" : "/data/u", true},
                        {windows ? "\\\\server\\profiles\\u" : "/srv/u", true}};
  for (const Case& c : cases) {
    test::setEnv(name, c.value);
    EXPECT_EQ(userDataFolder(), c.taken ? std::string(c.value) : system) << c.value;
    // Nor a home that is relative, where the XDG folder falls back to it.
    if (!windows && !c.taken) {
      for (const char* relative : {"", "home/u", "./u", "~u"}) {
        test::setEnv("HOME", relative);
        EXPECT_EQ(userDataFolder(), "") << c.value << ", HOME=" << relative;
        EXPECT_EQ(jobsFolder(), "") << c.value << ", HOME=" << relative;
      }
      test::setEnv("HOME", nullptr);
    }
    const std::string jobs = jobsFolder();
    if (c.taken || !system.empty()) {
      EXPECT_TRUE(isAbsolutePath(jobs)) << c.value << ": " << jobs;
    } else {
      EXPECT_EQ(jobs, "") << c.value;
    }
  }
  test::setEnv(name, before ? before->c_str() : nullptr);
  if (!windows) test::setEnv("HOME", home ? home->c_str() : nullptr);
}

}  // namespace
}  // namespace kc
