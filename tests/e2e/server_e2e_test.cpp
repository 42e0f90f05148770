// The real executable starting and stopping the web server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "json.h"
#include "net.h"
#include "rig.h"
#include "server.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

// The start's error box: answered under Wine, read from standard error natively.
void expectErrorBox(const RunResult& r, std::future<bool>& box, const std::string& message) {
  // Under Wine, get() waits for the answering thread, so this holds until the box was answered or
  // its limit passed.
  if (target().wine)
    EXPECT_TRUE(box.get()) << "no box titled KelmorMabu";
  else
    EXPECT_NE(r.output.find("error [KelmorMabu] Could not start: " + message), std::string::npos) << r.output;
}

std::future<bool> watchBox(std::chrono::seconds limit = 60s) {
  // Natively a deferred future that never runs; expectErrorBox() never calls get() on that target.
  if (!target().wine) return std::async(std::launch::deferred, [] { return false; });
  // Started before the run, so the box is answered while the product is still running.
  return std::async(std::launch::async, [limit] { return answerBox("KelmorMabu", "Return", limit); });
}

TEST(StopServer, PidFileContents) {
  // None of these is a positive number, an empty file included: the file is still removed, nothing
  // is logged and taskkill is never called.
  for (const char* content : {"abc", "0", "-7", ""}) {
    Install in;
    in.addStandInPhp();
    in.write("www/storage/private/server.pid", content);
    EXPECT_EQ(in.run({"--stop"}).status, 0);
    EXPECT_FALSE(in.exists("www/storage/private/server.pid")) << content;
    EXPECT_FALSE(in.exists("www/storage/logs/launcher.log")) << content;
    EXPECT_TRUE(in.taskkillCalls().empty()) << content;
  }
  // With no pid file at all, --stop also succeeds silently.
  Install none;
  none.addStandInPhp();
  EXPECT_EQ(none.run({"--stop"}).status, 0);
  EXPECT_FALSE(none.exists("www/storage/logs/launcher.log"));
  EXPECT_TRUE(none.taskkillCalls().empty());
}

TEST(StopServer, KillsTheRecordedProcessTree) {
  Install in;
  in.addStandInPhp();
  if (target().wine) {
    // An id that names no process: taskkill runs with exactly these arguments.
    in.write("www/storage/private/server.pid", "1234\n");
    EXPECT_EQ(in.run({"--stop"}).status, 0);
    EXPECT_EQ(in.taskkillCalls(), (std::vector<std::vector<std::string>>{{"/PID", "1234", "/T", "/F"}}));
    EXPECT_EQ(in.logEvents(), std::vector<std::string>{"server stopped pid 1234"});
  } else {
    // A process group of our own stands for the server and its children.
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      if (fork() == 0) pause();
      pause();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Waits for setsid to take effect, since until then the pid is not yet a group id.
    waitFor([&] { return getpgid(pid) == pid; }, 5s);
    // The leading space and trailing newline check that the id is still read with whitespace
    // around it.
    in.write("www/storage/private/server.pid", " " + std::to_string(pid) + "\n");
    EXPECT_EQ(in.run({"--stop"}).status, 0);
    int status = 0;
    // The test process is the child's parent, so it reaps the child here and can see that a signal
    // ended it.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // kill with a negative pid and signal 0 only probes the group; it fails once no member is
    // left.
    EXPECT_TRUE(waitFor([&] { return ::kill(-pid, 0) != 0; }, 5s)) << "a child of the group survived";
    EXPECT_EQ(in.logEvents(), std::vector<std::string>{"server stopped pid " + std::to_string(pid)});
  }
  EXPECT_FALSE(in.exists("www/storage/private/server.pid"));
}

TEST(StartServer, PortHeldByAnotherProgram) {
  Install in;
  in.addStandInPhp();
  auto port = test::freePort();
  // Here the key is "Port" with a capital, unlike the other tests, so the product must find the
  // port regardless of its case.
  in.write("www/desktop.flag", "{\"Port\":" + std::to_string(port) + "}");
  // Answers every request with status 500, on all interfaces; compare the 302 stub below, which
  // the product takes for its running application.
  test::HttpStub other("0.0.0.0", port, 500);
  ASSERT_TRUE(other.listening());
  auto box = watchBox();
  RunResult r = in.run({});
  EXPECT_EQ(r.status, 0);
  std::string message = "port " + std::to_string(port) + " is used by another program";
  EXPECT_EQ(in.logEvents(), std::vector<std::string>{"error: " + message});
  expectErrorBox(r, box, message);
  EXPECT_FALSE(in.exists("www/storage/private/server.pid"));
  // No php/record.json means PHP was never started.
  EXPECT_FALSE(in.exists("php/record.json"));
}

TEST(StartServer, NotInstalled) {
  Install in;
  in.addStandInPhp();
  // index.php and the storage folders stay in place, so only the missing php.exe causes the error.
  fs::remove(in.at("php/php.exe"));
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(test::freePort()) + "}");
  auto box = watchBox();
  RunResult r = in.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(in.logEvents(), std::vector<std::string>{std::string("error: ") + notInstalledMessage});
  expectErrorBox(r, box, notInstalledMessage);
}

TEST(StartServer, ApplicationAnsweringAlreadyStartsNothing) {
  Install in;
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");
  test::HttpStub app("0.0.0.0", port, 302);
  ASSERT_TRUE(app.listening());
  EXPECT_EQ(in.run({"--server"}).status, 0);
  // Exactly one request: the product probes once and, getting an answer, creates nothing, not even
  // www/storage.
  EXPECT_EQ(app.requests(), 1);
  EXPECT_FALSE(in.exists("www/storage"));
}

struct StandInRecord {
  std::vector<std::string> args;
  std::string cwd;
  std::int64_t pid = 0;
  std::vector<std::string> env;
};

// A missing or unparsable record gives pid 0, which the ASSERT_GT checks then stop on.
StandInRecord readRecord(const Install& in) {
  StandInRecord r;
  auto v = json::parse(in.read("php/record.json"));
  if (!v) return r;
  json::decodeRecord(*v, {{"args", &r.args}, {"cwd", &r.cwd}, {"pid", &r.pid}, {"env", &r.env}});
  return r;
}

class StartWithStandIn : public ::testing::TestWithParam<bool> {};

TEST_P(StartWithStandIn, StartsRecordsServesAndStops) {
  const bool withIni = GetParam();
  Install in("kelmor install folder");
  in.addStandInPhp();
  if (withIni) in.write("php/php.ini", "; settings\n");
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");

  // Mixed-case kelmor_home and Kelmor_Desktop are inherited; the check below expects only the
  // upper-case names with the product's own values, so the product must replace them.
  RunResult r = in.run({"--server"}, {"kelmor_home=stale", "Kelmor_Desktop=0", "KC_PHP_LIFETIME=60"});
  EXPECT_EQ(r.status, 0) << r.output;

  StandInRecord rec = readRecord(in);
  // Expected paths are built in the target's form: backslashes and a Z: home under Wine.
  const std::string sep = target().wine ? "\\" : "/";
  const std::string h = in.home();
  std::vector<std::string> expected;
  // -c and php.ini are passed only when the file exists.
  if (withIni) expected = {"-c", h + sep + "php" + sep + "php.ini"};
  expected.insert(expected.end(), {"-S", "0.0.0.0:" + std::to_string(port), "-t", h + sep + "www",
                                   h + sep + "www" + sep + "index.php"});
  EXPECT_EQ(rec.args, expected);
  EXPECT_EQ(rec.cwd, h + sep + "www");
  std::vector<std::string> ours;
  for (const auto& e : rec.env) {
    std::string name = e.substr(0, e.find('='));
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == "KELMOR_HOME" || name == "KELMOR_DESKTOP") ours.push_back(e);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"KELMOR_HOME=" + h, "KELMOR_DESKTOP=1"}));

  ASSERT_GT(rec.pid, 0);
  // The pid file holds the number alone, without a newline.
  EXPECT_EQ(in.read("www/storage/private/server.pid"), std::to_string(rec.pid));
  EXPECT_EQ(in.logEvents(), std::vector<std::string>{"server started pid " + std::to_string(rec.pid) + " port " +
                                                     std::to_string(port)});
  std::string serverLog = in.read("www/storage/logs/server.log");
  EXPECT_NE(serverLog.find("php stand-in: output"), std::string::npos) << serverLog;
  EXPECT_NE(serverLog.find("php stand-in: errors"), std::string::npos) << serverLog;

  // The server outlives the launcher.
  EXPECT_TRUE(up(port));
  EXPECT_FALSE(portFree(port));

  EXPECT_EQ(in.run({"--stop"}).status, 0);
  if (target().wine) {
    EXPECT_EQ(in.taskkillCalls(),
              (std::vector<std::vector<std::string>>{{"/PID", std::to_string(rec.pid), "/T", "/F"}}));
  }
  // The server may still answer for a moment after --stop returns, so the port is polled for up to
  // 10 seconds.
  EXPECT_TRUE(waitFor([&] { return !up(port); }, 10s));
  EXPECT_FALSE(in.exists("www/storage/private/server.pid"));
  auto events = in.logEvents();
  // The start event plus the stop event: the log is appended to, not rewritten.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "server stopped pid " + std::to_string(rec.pid));
}

INSTANTIATE_TEST_SUITE_P(PhpIni, StartWithStandIn, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "WithIni" : "WithoutIni"; });

TEST(StartServer, PhpThatExitsAtOnce) {
  Install in;
  in.addStandInPhp();
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");
  // The box comes after 60 probes and pauses, later still on a busy machine.
  auto box = watchBox(170s);
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = in.run({}, {"KC_PHP_MODE=exit"}, 180s);
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 29s);  // 60 probes with pauses
  StandInRecord rec = readRecord(in);
  ASSERT_GT(rec.pid, 0);
  const std::string message = "the server did not start (see www\\storage\\logs\\server.log)";
  EXPECT_EQ(in.logEvents(),
            (std::vector<std::string>{"server started pid " + std::to_string(rec.pid) + " port " + std::to_string(port),
                                      "error: " + message}));
  expectErrorBox(r, box, message);
  // After the failed start the pid file stays, still naming the exited process.
  EXPECT_EQ(in.read("www/storage/private/server.pid"), std::to_string(rec.pid));
}

// Debian's PHP really serves the sample application, and --stop frees the port.
TEST(RealPhp, ServesTheSampleAppAndStops) {
  if (target().wine) GTEST_SKIP() << "the Windows build is tested with the stand-in";
  Install in;
  fs::create_directories(in.at("php"));
  // The symlink lets /usr/bin/php run under the php/php.exe name.
  fs::create_symlink("/usr/bin/php", in.at("php/php.exe"));
  fs::copy(fs::path(KC_SOURCE_DIR) / "sample" / "www", in.at("www"), fs::copy_options::recursive);
  fs::create_directories(in.at("www/storage/private"));
  auto port = test::freePort();
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(port) + "}");

  EXPECT_EQ(in.run({"--server"}).status, 0);
  auto login = net::getHead("http://127.0.0.1:" + std::to_string(port) + "/login", 2s);
  EXPECT_TRUE(login.ok);
  EXPECT_EQ(login.status, 200);
  // One line only, the start event.
  EXPECT_EQ(in.logEvents().size(), 1u);

  EXPECT_EQ(in.run({"--stop"}).status, 0);
  EXPECT_TRUE(waitFor([&] { return portFree(port); }, 10s));
  EXPECT_FALSE(in.exists("www/storage/private/server.pid"));
}

}  // namespace
}  // namespace kc::e2e
