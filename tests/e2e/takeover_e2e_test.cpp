// A newer print helper takes over from an older one, with two builds of the
// real executable that differ only in their version: the product and the
// test-only older build of the same sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "build.h"
#include "door.h"
#include "helper.h"
#include "json.h"
#include "lifecycle.h"
#include "net.h"
#include "rig.h"
#include "support/escpos_printer.h"
#include "support/httpclient.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

const char* const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

fs::path olderExe() { return target().standins / (target().wine ? "KelmorOlder.exe" : "KelmorOlder"); }
fs::path newerExe() { return target().standins / (target().wine ? "KelmorNewer.exe" : "KelmorNewer"); }

// The build that the helper on the port says it is; empty when none answers.
std::string servingBuild() {
  net::GetResponse r = net::get("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", 2s, 0,
                                [](int, std::string_view) { return false; }, {{"Origin", "http://localhost"}});
  if (!r.ok || r.status != 200) return {};
  auto v = json::parse(r.body);
  const json::Value* b = v ? v->find("build") : nullptr;
  return b ? b->text : std::string();
}

bool serves(const std::string& build) {
  return waitFor([&] { return servingBuild() == build; }, 30s);
}

class Takeover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
    ASSERT_TRUE(fs::exists(olderExe())) << olderExe();
    ASSERT_NE(std::string(KC_OLDER_BUILD), productBuild());
    // The older build in an install folder of its own.
    fs::copy_file(olderExe(), old_.productPath(), fs::copy_options::overwrite_existing);
    for (Install* in : {&old_, &new_}) in->setUserEnv("LOCALAPPDATA", local());
    if (target().wine) runProgram({"wine", "reg", "delete", runKey, "/v", "KelmorPrint", "/f"}, {}, 30s);
  }
  void TearDown() override {
    // Helpers serve until they are ended from outside.
    for (Install* in : {&old_, &new_}) {
      killProcessesMentioning(test::utf8(in->dir()));
      if (target().wine) killProcessesMentioning(hostPath(in->dir()));
    }
    running_.clear();
    waitFor([] { return !helperRunning(); }, 5s);
  }

  fs::path local() const { return new_.dir() / "Local App Data"; }
  fs::path installed() const { return local() / "KelmorPrint" / "KelmorPrint.exe"; }
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + test::utf8(new_.dir() / "config")}; }

  // Starts a program of an install without waiting for it.
  std::shared_future<RunResult> start(const Install& in, const fs::path& program, std::vector<std::string> args) {
    running_.push_back(std::async(std::launch::async, [this, &in, program, args] {
                         return in.runProgramAt(program, args, env(), 90s);
                       }).share());
    return running_.back();
  }
  std::shared_future<RunResult> startOlder() {
    auto f = start(old_, old_.productPath(), {"--print-helper"});
    EXPECT_TRUE(serves(KC_OLDER_BUILD));
    return f;
  }

  // The older helper has ended by itself.
  void expectOlderEnded(const std::shared_future<RunResult>& older) {
    EXPECT_EQ(older.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waitFor([&] { return old_.processesWith("--print-helper") == 0; }, 10s));
  }

  // What runs from the installs, for a failure's message.
  std::string diagnose() const {
    std::string out;
    for (const Install* in : {&old_, &new_})
      for (const auto& path : {test::utf8(in->dir()), hostPath(in->dir())})
        for (int pid : processesMentioning({path})) {
          std::string cmd = test::readText(fs::path("/proc") / std::to_string(pid) / "cmdline");
          std::replace(cmd.begin(), cmd.end(), '\0', ' ');
          out += std::to_string(pid) + ": " + cmd + "\n";
        }
    for (const auto& f :
         {new_.dir() / "www/storage/logs/launcher.log", installed().parent_path() / "www/storage/logs/launcher.log"})
      if (fs::exists(f)) out += test::readText(f);
    out += helperRunning() ? "the port accepts\n" : "the port refuses\n";
    return out;
  }

  Install old_{"older build"};
  Install new_{"newer build"};
  std::vector<std::shared_future<RunResult>> running_;  // after the installs: end before them
};

TEST_F(Takeover, LauncherHelperTakesOver) {
  auto older = startOlder();
  auto newer = start(new_, new_.productPath(), {"--print-helper"});
  EXPECT_TRUE(serves(productBuild()));
  expectOlderEnded(older);
  EXPECT_EQ(new_.processesWith("--print-helper"), 1);
}

TEST_F(Takeover, LogonStartTakesOver) {
  auto older = startOlder();
  new_.renameProduct("KelmorPrint.exe");  // as installed and registered
  auto newer = start(new_, new_.productPath(), {"--quiet"});
  EXPECT_TRUE(serves(productBuild()));
  expectOlderEnded(older);
}

TEST_F(Takeover, MainComputerStartTakesOver) {
  auto older = startOlder();
  auto appPort = test::freePort();
  test::HttpStub app("0.0.0.0", appPort, 200);
  new_.write("www/desktop.flag", "{\"port\":" + std::to_string(appPort) + "}");
  EXPECT_EQ(new_.run({"--server"}, env()).status, 0);
  EXPECT_TRUE(serves(productBuild()));
  expectOlderEnded(older);
  EXPECT_TRUE(waitFor([&] { return new_.processesWith("--print-helper") == 1; }, 10s));
}

// The user runs a newer KelmorPrint.exe while the older installed copy
// serves (started at logon): the older one leaves, the installed copy is
// replaced and started, and the new copy serves.
TEST_F(Takeover, UserStartReplacesTheInstalledCopy) {
  fs::create_directories(installed().parent_path());
  fs::copy_file(olderExe(), installed());
  auto older = start(new_, installed(), {"--quiet"});
  ASSERT_TRUE(serves(KC_OLDER_BUILD));
  new_.renameProduct("KelmorPrint.exe");
  RunResult user = new_.run({}, env(), 60s);
  EXPECT_EQ(user.status, 0) << user.output;
  EXPECT_EQ(user.output.find("already running"), std::string::npos) << user.output;
  EXPECT_EQ(older.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(serves(productBuild())) << diagnose();
  EXPECT_EQ(test::readText(installed()), test::readText(new_.productPath()));
  if (target().wine) {
    EXPECT_TRUE(answerBox("Kelmor Print", "Return", 20s));  // the new copy's welcome
  }
}

// A helper as new or newer stays, whoever starts: an older build, or the
// same build once more.
TEST_F(Takeover, EqualOrNewerStays) {
  // Both as installed: the name makes every start a helper's.
  old_.renameProduct("KelmorPrint.exe");
  new_.renameProduct("KelmorPrint.exe");
  auto newer = start(new_, new_.productPath(), {"--print-helper"});
  ASSERT_TRUE(serves(productBuild()));
  for (const auto& [in, args] : std::vector<std::pair<Install*, std::vector<std::string>>>{
           {&old_, {"--print-helper"}}, {&old_, {"--quiet"}}, {&new_, {"--print-helper"}}, {&new_, {"--quiet"}}}) {
    RunResult r = in->run(args, env(), 60s);
    EXPECT_EQ(r.status, 0) << args[0];
  }
  // Started by the user, the older build shows the already-running box.
  auto box = std::async(std::launch::async, [] { return target().wine && answerBox("Kelmor Print", "Return", 30s); });
  RunResult user = old_.run({}, env(), 60s);
  if (target().wine)
    EXPECT_TRUE(box.get());
  else
    EXPECT_NE(user.output.find("Kelmor Print is already running on this computer."), std::string::npos) << user.output;
  EXPECT_EQ(newer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(servingBuild(), productBuild());
  EXPECT_EQ(new_.processesWith("--print-helper"), 1);
  EXPECT_EQ(old_.processesWith("--print-helper"), 0);
  // Each start that did not serve says why.
  const std::string older = std::string("print helper: build ") + productBuild() +
                            " serves already; this start (build " + KC_OLDER_BUILD + ") ends";
  const std::string same = std::string("print helper: build ") + productBuild() +
                           " serves already; this start (build " + productBuild() + ") ends";
  EXPECT_EQ(old_.logEvents(), std::vector<std::string>(3, older));
  EXPECT_EQ(new_.logEvents(), std::vector<std::string>(2, same));
}

// Whether the helper has a connection open to the printer at `port` (its
// print is in hand), from the network namespace's socket table.
bool printing(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", unsigned(port));
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == hex) return true;
  }
  return false;
}

// A confirmed print in the older helper's hands when the newer one starts
// gets its reply; the newer one serves the next.
TEST_F(Takeover, APrintInHandFinishes) {
  test::EscposPrinter::Options o;
  o.printTime = 3s;
  test::EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  auto older = startOlder();
  const std::string body = "{\"ip\":\"" + printer.ip() + "\",\"port\":" + std::to_string(printer.port()) +
                           ",\"b64\":\"SGVsbG8K\",\"confirm\":true,\"wait\":10}";
  test::HttpClient page("127.0.0.1", helperPort);
  ASSERT_TRUE(page.send(test::httpRequest("POST", "/print", std::string("http://localhost"), body)));
  ASSERT_TRUE(waitFor([&] { return printing(printer.port()); }, 10s));
  auto newer = start(new_, new_.productPath(), {"--print-helper"});
  auto reply = page.read(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_NE(reply->body.find("\"outcome\":\"printed\""), std::string::npos) << reply->body;
  EXPECT_EQ(printer.printed(1).at(0), "Hello\n");
  EXPECT_TRUE(serves(productBuild()));
  expectOlderEnded(older);
}

// No request a page (or any local program) can send over HTTP makes the
// helper leave.
TEST_F(Takeover, NoRouteMakesItLeave) {
  auto older = startOlder();
  for (const char* path : {"/leave", "/stop", "/quit", "/exit", "/shutdown", "/ping?leave=1", "/print?stop"}) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto r = test::httpCall(helperPort, test::httpRequest(method, path, std::string("http://localhost"), "{}"));
      ASSERT_TRUE(r) << method << " " << path;
    }
  }
  EXPECT_EQ(older.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(servingBuild(), KC_OLDER_BUILD);
}

// An older helper that cannot be asked to leave (one from before the door,
// here a stand-in that answers /ping like it): the newer start behaves as
// when a current helper answers, and the launcher log says why.
TEST_F(Takeover, AnOlderHelperWithoutADoorStays) {
  test::HttpStub before("127.0.0.1", helperPort, 200,
                        "{\"app\":\"kelmor-print\",\"printers\":[],\"version\":\"1.0.0\"}\n");
  ASSERT_TRUE(before.listening());
  RunResult r = new_.run({"--print-helper"}, env(), 60s);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(before.requests(), 1);
  EXPECT_TRUE(helperRunning());
  std::vector<std::string> log = new_.logEvents();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "print helper: the running older helper cannot be asked to leave: it has no door; it goes on serving");
  EXPECT_EQ(new_.processesWith("--print-helper"), 0);
}

// A listener that is not a helper is left alone (and asked nothing but /ping).
TEST_F(Takeover, AListenerThatIsNoHelperIsLeftAlone) {
  test::HttpStub other("127.0.0.1", helperPort, 404);
  ASSERT_TRUE(other.listening());
  RunResult r = new_.run({"--print-helper"}, env(), 60s);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(helperRunning());
  EXPECT_LE(other.requests(), 1);
  EXPECT_EQ(new_.logEvents(),
            std::vector<std::string>{
                "print helper: port 9188 is held by a program that is not a print helper; this start ends"});
}

// Builds that race: each start has an install of its own; the race ends
// with one helper, the newest build, and every other start has said in its
// log why it does not serve (it found a helper as new, or it left for a
// newer one).
class Race : public ::testing::Test {
 protected:
  enum Build { older, current, newer };
  static std::string buildOf(Build b) {
    return b == older ? KC_OLDER_BUILD : b == current ? productBuild() : KC_NEWER_BUILD;
  }
  void SetUp() override {
    ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
    ASSERT_TRUE(fs::exists(olderExe())) << olderExe();
    ASSERT_TRUE(fs::exists(newerExe())) << newerExe();
  }
  void TearDown() override {
    for (auto& in : installs_) {
      killProcessesMentioning(test::utf8(in->dir()));
      if (target().wine) killProcessesMentioning(hostPath(in->dir()));
    }
    running_.clear();
    waitFor([] { return !helperRunning(); }, 5s);
  }
  // An install of build `b`. All are made before any starts: a file being
  // copied while another thread starts a program cannot be run (its writer
  // lives on in the child for a moment).
  Install& add(Build b) {
    installs_.push_back(std::make_unique<Install>("race " + buildOf(b)));
    Install& in = *installs_.back();
    builds_.push_back(b);
    if (b != current)
      fs::copy_file(b == older ? olderExe() : newerExe(), in.productPath(), fs::copy_options::overwrite_existing);
    in.setUserEnv("LOCALAPPDATA", in.dir() / "Local App Data");
    return in;
  }
  // Starts the helper of install `i` with --print-helper.
  Install& start(std::size_t i) {
    Install& in = *installs_[i];
    running_.push_back(std::async(std::launch::async, [&in] {
                         return in.run({"--print-helper"}, {"XDG_CONFIG_HOME=" + test::utf8(in.dir() / "config")}, 90s);
                       }).share());
    return in;
  }
  int helpers() const {
    int n = 0;
    for (const auto& in : installs_) n += in->processesWith("--print-helper");
    return n;
  }
  // One helper is left, the newest build started, and each other start
  // logged one line.
  void expectOneNewest(Build newest) {
    EXPECT_TRUE(waitFor([&] { return servingBuild() == buildOf(newest); }, 60s)) << diagnose();
    EXPECT_TRUE(waitFor([&] { return helpers() == 1; }, 60s)) << diagnose();
    EXPECT_EQ(servingBuild(), buildOf(newest));
    for (std::size_t i = 0; i < installs_.size(); ++i) {
      const bool serving = installs_[i]->processesWith("--print-helper") == 1;
      EXPECT_EQ(installs_[i]->logEvents().size(), serving ? 0u : 1u)
          << "start " << i << " (" << buildOf(builds_[i]) << ")\n"
          << diagnose();
      if (serving) {
        EXPECT_EQ(builds_[i], newest);
      }
    }
  }
  std::string diagnose() const {
    std::string out;
    for (std::size_t i = 0; i < installs_.size(); ++i) {
      out += "start " + std::to_string(i) + " (" + buildOf(builds_[i]) +
             "): " + std::to_string(installs_[i]->processesWith("--print-helper")) + " helper(s)";
      if (i < running_.size() && running_[i].wait_for(0s) == std::future_status::ready)
        out += ", ended with " + std::to_string(running_[i].get().status) + ": " + running_[i].get().output;
      out += "\n";
      for (const auto& line : installs_[i]->logEvents()) out += "  " + line + "\n";
    }
    return out;
  }
  std::vector<std::unique_ptr<Install>> installs_;
  std::vector<Build> builds_;
  std::vector<std::shared_future<RunResult>> running_;  // after the installs: end before them
};

TEST_F(Race, BuildsStartedTogetherLeaveTheNewest) {
  struct Case {
    const char* what;
    std::vector<Build> first;  // serving before the others start
    std::vector<Build> then;   // started together
    Build newest;
  };
  const Case cases[] = {
      {"cold, two builds", {}, {current, older}, current},
      {"cold, three builds", {}, {older, newer, current}, newer},
      {"warm, two newer builds", {older}, {current, newer}, newer},
      {"warm, the newest first", {older}, {newer, current}, newer},
      {"warm, the same newer build twice", {older}, {current, current}, current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (Build b : c.first) add(b);
    for (Build b : c.then) add(b);
    std::size_t i = 0;
    for (; i < c.first.size(); ++i) {
      start(i);
      ASSERT_TRUE(waitFor([&] { return servingBuild() == buildOf(builds_[i]); }, 30s));
    }
    for (; i < installs_.size(); ++i) start(i);
    expectOneNewest(c.newest);
    TearDown();
    installs_.clear();
    builds_.clear();
  }
}

// Two newer starts, 0.3 s apart, while the older one has a confirmed print
// in hand: the print gets its reply, and one newer helper serves.
TEST_F(Race, TwoNewerStartsWhileAPrintIsInHand) {
  test::EscposPrinter::Options o;
  o.printTime = 6s;
  test::EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  for (Build b : {older, current, current}) add(b);
  start(0);
  ASSERT_TRUE(waitFor([&] { return servingBuild() == KC_OLDER_BUILD; }, 30s));
  const std::string body = "{\"ip\":\"" + printer.ip() + "\",\"port\":" + std::to_string(printer.port()) +
                           ",\"b64\":\"SGVsbG8K\",\"confirm\":true,\"wait\":15}";
  test::HttpClient page("127.0.0.1", helperPort);
  ASSERT_TRUE(page.send(test::httpRequest("POST", "/print", std::string("http://localhost"), body)));
  ASSERT_TRUE(waitFor([&] { return printing(printer.port()); }, 10s));
  start(1);
  std::this_thread::sleep_for(300ms);
  start(2);
  auto reply = page.read(30s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->body.find("\"outcome\":\"printed\""), std::string::npos) << reply->body;
  expectOneNewest(current);
  EXPECT_EQ(printer.printed(1).size(), 1u);
}

// The older helper stopped (SIGSTOP) with its door's queue full: a newer
// start's every step is bounded, it ends saying why, and the older one, let
// go on, was never asked by a start that had given up: it serves on. The
// next start takes over.
TEST_F(Race, AStoppedOlderHelperIsNeverLeftWithoutAHelper) {
  if (target().wine) GTEST_SKIP() << "stopping a process is a Linux row";
  for (Build b : {older, current, newer}) add(b);
  Install& old = start(0);
  ASSERT_TRUE(waitFor([&] { return servingBuild() == KC_OLDER_BUILD; }, 30s));
  std::vector<int> pids = processesMentioning({test::utf8(old.dir()), "--print-helper"});
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
  // Silent connections of the user's own fill the door's queue.
  const std::string path = doorPath(helperDoor);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, path.data() + 1, path.size() - 1);
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  std::vector<int> queued;
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  EXPECT_LT(queued.size(), 1000u);
  Install& gaveUp = start(1);
  EXPECT_EQ(running_.back().wait_for(60s), std::future_status::ready) << "the newer start hangs";
  ASSERT_EQ(gaveUp.logEvents().size(), 1u);
  for (int fd : queued) close(fd);
  ASSERT_EQ(::kill(pids[0], SIGCONT), 0);
  // Let go on, it takes the queued knocks and the given-up one: none of them
  // makes it leave.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(servingBuild(), KC_OLDER_BUILD) << i;
  EXPECT_EQ(old.processesWith("--print-helper"), 1);
  start(2);
  expectOneNewest(newer);
}

}  // namespace
}  // namespace kc::e2e
