// The print helper's life with the real executable: installation by the
// user, start with the session, one helper per computer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "helper.h"
#include "lifecycle.h"
#include "net.h"
#include "rig.h"
#include "support/escpos_printer.h"
#include "support/httpclient.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

const char* const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool helperAnswers() { return net::getHead("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", 2s).ok; }

class HelperLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
    in_.renameProduct("KelmorPrint.exe");
    in_.setUserEnv("LOCALAPPDATA", local());
    if (target().wine) runProgram({"wine", "reg", "delete", runKey, "/v", "KelmorPrint", "/f"}, {}, 30s);
  }
  void TearDown() override {
    // Helpers serve until they are ended from outside.
    killProcessesMentioning(test::utf8(in_.dir()));
    if (target().wine) killProcessesMentioning(hostPath(in_.dir()));
    waitFor([] { return !helperRunning(); }, 5s);
  }

  fs::path local() const { return in_.dir() / "Local App Data"; }
  fs::path installed() const { return local() / "KelmorPrint"; }

  // What the session would start at logon: the Run value under Wine, the
  // desktop entry's Exec line natively.
  std::string autostart() const {
    if (target().wine) {
      RunResult r = runProgram({"wine", "reg", "query", runKey, "/v", "KelmorPrint"}, {}, 30s);
      auto at = r.output.find("REG_SZ");
      if (at == std::string::npos) return {};
      std::string value = r.output.substr(at + 6);
      value.erase(0, value.find_first_not_of(" \t"));
      return value.substr(0, value.find_first_of("\r\n"));
    }
    std::string entry = test::readText(in_.dir() / "config" / "autostart" / "KelmorPrint.desktop");
    auto at = entry.find("Exec=");
    if (at == std::string::npos) return {};
    return entry.substr(at + 5, entry.find('\n', at) - at - 5);
  }

  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + test::utf8(in_.dir() / "config")}; }

  // Starts the product without waiting for it (a serving helper never ends,
  // until TearDown ends it).
  std::shared_future<RunResult> start(const fs::path& program, std::vector<std::string> args) {
    running_.push_back(std::async(std::launch::async, [this, program, args] {
                         return in_.runProgramAt(program, args, env(), 60s);
                       }).share());
    return running_.back();
  }

  Install in_{"down loads"};
  std::vector<std::shared_future<RunResult>> running_;  // after in_: ends before it
};

TEST_F(HelperLifecycle, UserStartInstallsRegistersWelcomesAndServes) {
  in_.write("kelmor-print.json", "{\"origins\":[\"http://shop.example:8080\"]}");
  RunResult first = in_.run({}, env(), 30s);
  // The downloaded executable ends at once: it shows no box and does not serve.
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(first.output.find("Kelmor Print"), std::string::npos) << first.output;
  EXPECT_EQ(test::readText(installed() / "KelmorPrint.exe"), test::readText(in_.productPath()));
  EXPECT_EQ(test::readText(installed() / "kelmor-print.json"), "{\"origins\":[\"http://shop.example:8080\"]}");

  // The copy registers itself, welcomes the user and serves meanwhile.
  ASSERT_TRUE(waitFor(helperAnswers, 20s));
  EXPECT_TRUE(waitFor([&] { return !autostart().empty(); }, 10s));
  EXPECT_EQ(autostart(), "\"" + hostPath(installed() / "KelmorPrint.exe") + "\" --quiet");
  if (target().wine) {
    EXPECT_FALSE(waitForBox("Kelmor Print", 20s).empty());
    EXPECT_TRUE(helperAnswers());  // serving goes on while the box is open
    EXPECT_TRUE(answerBox("Kelmor Print", "Return", 10s));
  }
  EXPECT_TRUE(helperAnswers());
}

TEST_F(HelperLifecycle, InstalledCopyStartedByHandServesWithoutCopying) {
  fs::create_directories(installed());
  fs::copy_file(in_.productPath(), installed() / "KelmorPrint.exe");
  in_.write("kelmor-print.json", "{}");  // beside the downloaded one only
  fs::path copy = installed() / "KelmorPrint.exe";
  fs::path startedAs = copy;
  if (target().wine) {
    // Windows paths ignore letter case: started under the folder's name in
    // capitals, it is still the installed copy.
    std::string upper = test::utf8(copy);
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    startedAs = upper;
  }
  auto helper = start(startedAs, {});
  ASSERT_TRUE(waitFor(helperAnswers, 20s));
  EXPECT_FALSE(fs::exists(installed() / "kelmor-print.json"));
  std::string registered = autostart();
  EXPECT_TRUE(sameFolder(registered, "\"" + hostPath(copy) + "\" --quiet")) << registered;
  if (target().wine) {
    EXPECT_TRUE(answerBox("Kelmor Print", "Return", 20s));
  }
}

TEST_F(HelperLifecycle, StartsWhileAHelperAnswers) {
  // Any listener on the helper port counts as the helper.
  test::HttpStub other("127.0.0.1", helperPort, 404);
  ASSERT_TRUE(other.listening());

  RunResult quiet = in_.run({"--quiet"}, env(), 30s);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.output.find("Kelmor Print"), std::string::npos);
  EXPECT_TRUE(autostart().empty());

  auto box = std::async(std::launch::async, [] { return target().wine && answerBox("Kelmor Print", "Return", 30s); });
  RunResult user = in_.run({"--QUIET"}, env(), 60s);
  EXPECT_EQ(user.status, 0);
  if (target().wine)
    EXPECT_TRUE(box.get());
  else
    EXPECT_NE(user.output.find("information [Kelmor Print] Kelmor Print is already running on this computer."),
              std::string::npos)
        << user.output;
  EXPECT_FALSE(fs::exists(installed()));  // nothing copied or registered
  EXPECT_TRUE(autostart().empty());

  // The main computer's launcher starts no helper either.
  Install mainComputer;
  auto appPort = test::freePort();
  test::HttpStub app("0.0.0.0", appPort, 200);
  mainComputer.write("www/desktop.flag", "{\"port\":" + std::to_string(appPort) + "}");
  EXPECT_EQ(mainComputer.run({"--server"}).status, 0);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(mainComputer.processesWith("--print-helper"), 0);
}

TEST_F(HelperLifecycle, WithoutLocalAppDataServesFromWhereItLies) {
  in_.setUserEnv("LOCALAPPDATA", std::nullopt);
  auto helper = start(in_.productPath(), {});
  ASSERT_TRUE(waitFor(helperAnswers, 20s));
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_EQ(autostart(), "\"" + hostPath(in_.productPath()) + "\" --quiet");
  if (target().wine) {
    EXPECT_TRUE(answerBox("Kelmor Print", "Return", 20s));
  }
}

TEST_F(HelperLifecycle, TwoHelpersAtOnceLeaveOne) {
  auto a = start(in_.productPath(), {"--print-helper"});
  auto b = start(in_.productPath(), {"--print-helper"});
  ASSERT_TRUE(waitFor(helperAnswers, 20s));
  // The second one to listen ends by itself.
  EXPECT_TRUE(waitFor([&] { return in_.processesWith("--print-helper") == 1; }, 20s))
      << in_.processesWith("--print-helper");
  EXPECT_TRUE(waitFor(
      [&] { return a.wait_for(0s) == std::future_status::ready || b.wait_for(0s) == std::future_status::ready; }, 10s));
}

// The real helper in a process of its own, ended on every way out of the
// test, and its thread count.
class HelperThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
    helper_ = std::async(std::launch::async, [&] { return in_.run({"--print-helper"}, {}, 120s); });
    ASSERT_TRUE(waitFor(helperAnswers, 30s));
    // The product's process, started by its Linux or its Windows path.
    for (const auto& path : {test::utf8(in_.dir()), hostPath(in_.dir())})
      for (int p : processesMentioning({path, "--print-helper"})) pid_ = p;
    ASSERT_NE(pid_, 0);
    // Requests first until one is answered with no error: whatever the
    // spooler's first use starts (Wine loading winspool, which can outlast
    // the helper's bound on a busy machine) is there before counting.
    ASSERT_TRUE(waitFor(
        [&] {
          test::HttpClient first("127.0.0.1", helperPort);
          auto r = first.send(ping) ? first.read() : std::nullopt;
          return r && r->status == 200 && r->body.find("\"error\"") == std::string::npos;
        },
        120s));
    std::this_thread::sleep_for(500ms);
  }
  void TearDown() override {
    killProcessesMentioning(test::utf8(in_.dir()));
    if (target().wine) killProcessesMentioning(hostPath(in_.dir()));
    waitFor([] { return !helperRunning(); }, 5s);
  }
  int threads() const {
    std::string status = test::readText(fs::path("/proc") / std::to_string(pid_) / "status");
    auto at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
  }

  const std::string ping = test::httpRequest("GET", "/ping", std::string("http://localhost"));
  Install in_;
  std::future<RunResult> helper_;
  int pid_ = 0;
};

// Each idle keep-alive connection costs at most one thread (under Wine an
// io_context with a timer would add a second), and a new request is
// answered while they stay open.
TEST_F(HelperThreads, IdleConnectionsCostOneThreadEach) {
  const int before = threads();
  constexpr int count = 50;
  std::vector<std::unique_ptr<test::HttpClient>> idle;
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<test::HttpClient>("127.0.0.1", helperPort));
    ASSERT_TRUE(idle.back()->send(ping)) << i;
    auto r = idle.back()->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  std::this_thread::sleep_for(500ms);
  const int during = threads();
  EXPECT_LE(during - before, count + 2) << "threads before " << before << ", with " << count << " idle: " << during;
  auto r = test::httpCall(helperPort, ping);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  idle.clear();
}

// 70 local programs stall in the middle of a body: the helper keeps at most
// 64 connections (one thread each), and once their body time has run out a
// new page is answered.
TEST_F(HelperThreads, StalledBodiesAreBoundedAndLoseTheirPlaces) {
  const int before = threads();
  std::vector<std::unique_ptr<test::HttpClient>> stalled;
  for (int i = 0; i < 70; ++i) {
    stalled.push_back(std::make_unique<test::HttpClient>("127.0.0.1", helperPort));
    ASSERT_TRUE(stalled.back()->send(
        "POST /print HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\nContent-Length: 100\r\n\r\n{"))
        << i;
  }
  std::this_thread::sleep_for(1s);
  const int during = threads();
  EXPECT_LE(during - before, 64 + 2) << "threads before " << before << ", with 70 stalled: " << during;
  test::HttpClient page("127.0.0.1", helperPort);
  ASSERT_TRUE(page.send(ping));
  auto r = page.read(30s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(MainComputerHelper, TwoLaunchersStartOneHelper) {
  ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
  Install in;
  auto appPort = test::freePort();
  test::HttpStub app("0.0.0.0", appPort, 200);
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(appPort) + "}");
  auto first = std::async(std::launch::async, [&] { return in.run({"--server"}); });
  auto second = std::async(std::launch::async, [&] { return in.run({"--server"}); });
  EXPECT_EQ(first.get().status, 0);
  EXPECT_EQ(second.get().status, 0);
  ASSERT_TRUE(waitFor(helperAnswers, 20s));
  EXPECT_TRUE(waitFor([&] { return in.processesWith("--print-helper") == 1; }, 20s))
      << in.processesWith("--print-helper");
  killProcessesMentioning(test::utf8(in.dir()));
  if (target().wine) killProcessesMentioning(hostPath(in.dir()));
  waitFor([] { return !helperRunning(); }, 5s);
}

// A held slip is on disk before the page hears "held": a helper killed
// outright loses none, and the next start prints it once its printer is
// there.
TEST(KeptJobs, AHeldSlipSurvivesAKillAndPrintsAfterTheNextStart) {
  ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
  Install in;
  const fs::path local = in.dir() / "Local App Data";
  fs::create_directories(local);
  in.setUserEnv("LOCALAPPDATA", local);
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + test::utf8(local)};
  std::vector<std::future<RunResult>> runs;
  auto serve = [&] {
    runs.push_back(std::async(std::launch::async, [&] { return in.run({"--print-helper"}, env, 60s); }));
  };
  // Helpers serve until they are ended from outside: on every way out, before
  // the runs are waited for.
  struct EndHelpers {
    Install& in;
    ~EndHelpers() {
      killProcessesMentioning(test::utf8(in.dir()));
      if (target().wine) killProcessesMentioning(hostPath(in.dir()));
      waitFor([] { return !helperRunning(); }, 5s);
    }
  } endHelpers{in};
  const std::string body = R"({"ip":"127.0.0.1","port":9107,"b64":"S2l0Y2hlbiAjMTI=","job":"order-12:1","hold":true})";
  const std::string page = "http://127.0.0.1:8080";

  serve();
  ASSERT_TRUE(waitFor(helperAnswers, 30s));
  // No printer answers at that address yet: nothing is sent, the slip is held.
  auto held = test::httpCall(helperPort, test::httpRequest("POST", "/print", page, body));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 202) << held->body;
  EXPECT_NE(held->body.find(R"("outcome":"held")"), std::string::npos) << held->body;
  EXPECT_GE(killProcessesMentioning(test::utf8(in.dir())) + killProcessesMentioning(hostPath(in.dir())), 1);
  ASSERT_TRUE(waitFor([] { return !helperRunning(); }, 10s));

  test::EscposPrinter::Options o;
  o.ip = "127.0.0.1";
  o.port = 9107;
  test::EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  serve();
  ASSERT_TRUE(waitFor(helperAnswers, 30s));
  // Readiness is asked on connections of their own, which print nothing.
  auto slips = [&printer](std::size_t connections, std::chrono::milliseconds limit) {
    std::vector<std::string> out;
    for (auto& p : printer.printed(connections, limit))
      if (!p.empty()) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return !slips(1, 0ms).empty(); }, 20s));
  EXPECT_EQ(slips(1, 0ms), std::vector<std::string>{"Kitchen #12"});
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = test::httpCall(helperPort, test::httpRequest("GET", "/jobs?job=order-12:1", page));
        return r && r->body.find(R"("state":"printed")") != std::string::npos;
      },
      10s));
  // Asked again, it prints nothing more.
  auto again = test::httpCall(helperPort, test::httpRequest("POST", "/print", page, body));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_NE(again->body.find(R"("repeat":true)"), std::string::npos) << again->body;
  EXPECT_EQ(slips(1, 0ms).size(), 1u);
}

}  // namespace
}  // namespace kc::e2e
