// The product on real shop computers, under Wine: DLLs planted beside the
// executable are never loaded, and an install folder at a drive root works.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "helper.h"
#include "json.h"
#include "lifecycle.h"
#include "net.h"
#include "rig.h"
#include "server.h"
#include "support/httpclient.h"
#include "support/printsink.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

// Libraries that are not KnownDLLs, so that Windows looks for them beside
// the executable first unless the program says otherwise: the ones the
// product binds at run time, and ones Windows' own libraries load for a box.
const std::vector<std::string> plantedNames = {"iphlpapi.dll", "mswsock.dll", "winspool.drv",
                                               "uxtheme.dll",  "dwmapi.dll",  "version.dll"};

// Wine prefers a native DLL from the program's folder, as Windows does, when
// told to prefer native over its built-in ones.
std::string preferNative() {
  std::string names;
  for (const auto& n : plantedNames) {
    std::string base = n.ends_with(".dll") ? n.substr(0, n.size() - 4) : n;
    names += (names.empty() ? "" : ",") + base;
  }
  return "WINEDLLOVERRIDES=mscoree,mshtml=;" + names + "=n,b";
}

std::vector<std::string> loadedRecords(const Install& in) {
  std::vector<std::string> loaded;
  for (const auto& e : fs::directory_iterator(in.dir()))
    if (e.path().extension() == ".loaded") loaded.push_back(e.path().filename().string());
  return loaded;
}

bool helperAnswers() { return net::getHead("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", 2s).ok; }

TEST(DllPlanting, PlantedDllsAreNeverLoadedWhileTheRolesRun) {
  if (!target().wine) GTEST_SKIP() << "DLL search is Windows'";
  ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
  Install in("down loads");
  for (const auto& n : plantedNames) fs::copy_file(target().standins / "planted.dll", in.at(n));
  const std::vector<std::string> env = {preferNative()};

  // The rig works: a program that loads a library the plain way gets the
  // planted one, for every name.
  fs::copy_file(target().standins / "dll_loader.exe", in.at("dll_loader.exe"));
  for (const auto& n : plantedNames) {
    RunResult control = in.runProgramAt(in.at("dll_loader.exe"), {n}, env, 60s);
    EXPECT_EQ(control.status, 0) << n << control.output;
    EXPECT_EQ(loadedRecords(in), std::vector<std::string>{n + ".loaded"}) << control.output;
    fs::remove(in.at(n + ".loaded"));
  }

  // A stop, through the pid file and taskkill.
  in.write("www/storage/private/server.pid", "4194000");
  fs::create_directories(in.at("www/storage/logs"));
  EXPECT_EQ(in.run({"--stop"}, env).status, 0);
  EXPECT_EQ(in.logEvents(), std::vector<std::string>{"server stopped pid 4194000"});

  // A start that fails shows its box.
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(test::freePort()) + "}");
  auto box = std::async(std::launch::async, [] { return answerBox("KelmorMabu", "Return", 60s); });
  EXPECT_EQ(in.run({}, env).status, 0);
  EXPECT_TRUE(box.get());

  // The helper lists printers and prints to a network printer.
  test::PrintSink sink;
  ASSERT_TRUE(sink.listening());
  auto helper = std::async(std::launch::async, [&] { return in.run({"--print-helper"}, env, 120s); });
  ASSERT_TRUE(waitFor(helperAnswers, 30s));
  const std::string page = "http://127.0.0.1:8080";
  auto listed = test::httpCall(helperPort, test::httpRequest("GET", "/ping", page));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  auto printed = test::httpCall(
      helperPort, test::httpRequest("POST", "/print", page,
                                    R"({"ip":")" + sink.ip() + R"(","port":)" + std::to_string(sink.port()) +
                                        R"(,"b64":")" + test::base64("\x1b@slip") + R"("})"));
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->status, 200) << printed->body;
  EXPECT_EQ(sink.jobs(), std::vector<std::string>{"\x1b@slip"});
  killProcessesMentioning(hostPath(in.dir()));
  killProcessesMentioning(test::utf8(in.dir()));
  helper.wait();
  waitFor([] { return !helperRunning(); }, 5s);

  EXPECT_EQ(loadedRecords(in), std::vector<std::string>{});
}

// A drive letter of the test's Wine prefix mapped to a folder, removed again.
class MappedDrive {
 public:
  explicit MappedDrive(const fs::path& folder) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix) return;
    for (char d = 'k'; d <= 'y'; ++d) {
      fs::path link = fs::path(prefix) / "dosdevices" / (std::string(1, d) + ":");
      std::error_code ec;
      if (fs::exists(fs::symlink_status(link, ec))) continue;
      fs::create_directory_symlink(folder, link, ec);
      if (ec) continue;
      link_ = link;
      letter_ = char(d - 'a' + 'A');
      return;
    }
  }
  ~MappedDrive() {
    std::error_code ec;
    if (!link_.empty()) fs::remove(link_, ec);
  }
  bool ok() const { return letter_ != 0; }
  std::string root() const { return std::string(1, letter_) + ":\\"; }

 private:
  fs::path link_;
  char letter_ = 0;
};

TEST(DriveRoot, ProductAtTheRootOfADrive) {
  if (!target().wine) GTEST_SKIP() << "drive letters are Windows'";
  ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
  Install in;
  in.addStandInPhp();
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");
  MappedDrive drive(in.dir());
  ASSERT_TRUE(drive.ok());
  const std::string root = drive.root();  // "K:\", never "K:" (the drive's current folder)

  RunResult r = runProgram({"wine", root + "KelmorCloud.exe", "--server"}, {"KC_PHP_LIFETIME=60"}, 90s);
  EXPECT_EQ(r.status, 0) << r.output;
  auto record = json::parse(in.read("php/record.json"));
  ASSERT_TRUE(record) << in.read("php/record.json");
  std::vector<std::string> args, envs;
  std::string cwd;
  json::decodeRecord(*record, {{"args", &args}, {"cwd", &cwd}, {"env", &envs}});
  EXPECT_EQ(args, (std::vector<std::string>{"-S", "0.0.0.0:" + std::to_string(port), "-t", root + "www",
                                            root + "www\\index.php"}));
  EXPECT_EQ(cwd, root + "www");
  EXPECT_NE(std::find(envs.begin(), envs.end(), "KELMOR_HOME=" + root), envs.end());
  auto events = in.logEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rfind("server started pid ", 0), 0u) << events[0];
  EXPECT_TRUE(up(port));

  // The server and the helper it started run from the mapped drive.
  killProcessesMentioning(root + "KelmorCloud.exe");
  killProcessesMentioning(root + "php");
  waitFor([] { return !helperRunning(); }, 5s);
}

}  // namespace
}  // namespace kc::e2e
