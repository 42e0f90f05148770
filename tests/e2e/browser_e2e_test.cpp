// Printing from a real browser: Debian's Chromium, headless, opens a page
// that calls the print helper as the application's pages do (a POST with a
// JSON body, so a CORS preflight first), against the real executable,
// natively and under Wine. Chromium gets the switches that keep it off the
// network; pages and printers are on loopback or inside a network namespace
// that the test creates. Every browser run is bounded by timeout(1).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>

#include "helper.h"
#include "lifecycle.h"
#include "net.h"
#include "rig.h"
#include "support/httpclient.h"
#include "support/netns.h"
#include "support/printsink.h"
#include "support/replyserver.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

bool helperAnswers() { return net::getHead("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", 2s).ok; }

std::string chromiumVersion() {
  RunResult r = runProgram({"chromium", "--version"}, {}, 30s);
  std::string v = r.output;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// Runs headless Chromium on the page to the end of its scripts; returns its
// DOM and log. `prefix` runs it inside a namespace (ip netns exec NAME).
RunResult chromiumDump(const std::string& url, const std::vector<std::string>& extra,
                       const std::vector<std::string>& prefix = {}) {
  test::TempDir home("chromium home");
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"timeout", "-k", "5", "90", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                           "--disable-quic", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
                           "--user-data-dir=" + test::utf8(home.path() / "profile"), "--virtual-time-budget=15000"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"--dump-dom", url});
  return runProgram(argv, {"HOME=" + home.str(), "XDG_CONFIG_HOME=" + home.str(), "XDG_CACHE_HOME=" + home.str()},
                    120s);
}

// What the page wrote into <p id="result">.
std::string pageResult(const std::string& dom) {
  static const std::regex result(R"re(<p id="result">([^<]*)</p>)re");
  std::smatch m;
  if (!std::regex_search(dom, m, result)) return "(no result on the page)";
  return m[1];
}

// A page that prints `body` (a JSON object) through the helper at once and
// shows the status and the reply, or the browser's error.
std::string printPage(const std::string& body) {
  return "<!doctype html><title>print</title><p id=\"result\">waiting</p><script>\n"
         "fetch('http://127.0.0.1:9188/print', {method: 'POST', headers: {'Content-Type': 'application/json'},\n"
         "  body: JSON.stringify(" +
         body +
         ")})\n"
         "  .then(r => r.text().then(t => { document.getElementById('result').textContent = "
         "'status ' + r.status + ' ' + t.trim(); }))\n"
         "  .catch(e => { document.getElementById('result').textContent = 'fetch failed: ' + e; });\n"
         "</script>\n";
}

// Bytes that a careless path would change: NUL, ESC, 0xFF, line ends, and
// every byte value.
std::string slipBytes() {
  std::string data("\x1b@\x00\xff\r\n\x1b!\x30Kelmor\n", 14);
  for (int i = 0; i < 4096; ++i) data.push_back(char((i * 7919) >> 3));
  data +=
      "\x1d"
      "V\x00";
  return data;
}

// A private CUPS scheduler with the capture queues, for this test alone.
class PrivateCups {
 public:
  PrivateCups() {
    RunResult r = runProgram({"bash", KC_SOURCE_DIR "/tests/cups/private-cupsd.sh", "start", dir()}, {}, 120s);
    ok_ = r.status == 0;
    error_ = r.output;
  }
  ~PrivateCups() { runProgram({"bash", KC_SOURCE_DIR "/tests/cups/private-cupsd.sh", "stop", dir()}, {}, 60s); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string dir() const { return test::utf8(tmp_.path() / "cups"); }
  std::string server() const { return dir() + "/cups.sock"; }
  // The jobs that reached a queue's folder ("raw", "pdf"), oldest first.
  std::vector<std::string> jobs(const std::string& folder) const {
    std::vector<std::string> out;
    for (int n = 1; n < 100; ++n) {
      fs::path job = fs::path(dir()) / "jobs" / folder / ("job-" + std::to_string(n) + ".bin");
      if (fs::exists(job)) out.push_back(test::readText(job));
    }
    return out;
  }

 private:
  test::TempDir tmp_{"browsercups"};  // device URIs take no spaces
  bool ok_ = false;
  std::string error_;
};

class BrowserPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
    ASSERT_TRUE(cups_.ok()) << cups_.error();
  }
  void TearDown() override {
    killProcessesMentioning(test::utf8(in_.dir()));
    if (target().wine) killProcessesMentioning(hostPath(in_.dir()));
    waitFor([] { return !helperRunning(); }, 10s);
  }
  // The helper of the real executable, serving until TearDown ends it.
  void startHelper(std::vector<std::string> prefix = {}) {
    std::vector<std::string> env = {"CUPS_SERVER=" + cups_.server()};
    if (prefix.empty()) {
      helper_ = std::async(std::launch::async, [this, env] { return in_.run({"--print-helper"}, env, 240s); });
    } else {
      prefix.push_back(test::utf8(in_.productPath()));
      prefix.push_back("--print-helper");
      helper_ = std::async(std::launch::async, [prefix, env] { return runProgram(prefix, env, 240s); });
    }
  }

  PrivateCups cups_;
  Install in_{"browser print"};
  std::future<RunResult> helper_;  // after in_: ends before it
};

TEST_F(BrowserPrint, AllowedOriginPrintsByteForByteRefusedOriginFails) {
  startHelper();
  ASSERT_TRUE(waitFor(helperAnswers, 60s)) << "the helper did not answer";
  // The spooler's first use (Wine loading winspool) can outlast the bound of
  // a print on a busy machine: the prints below wait until the helper has
  // listed the queue once.
  ASSERT_TRUE(waitFor(
      [] {
        auto r = test::httpCall(helperPort, test::httpRequest("GET", "/ping", std::string("http://localhost")));
        return r && r->body.find("kc-raw") != std::string::npos;
      },
      120s))
      << "the helper never listed the queue";
  const std::string data = slipBytes();
  const std::string b64 = test::base64(data);
  test::PrintSink sink(9100);
  ASSERT_TRUE(sink.listening());

  struct Case {
    const char* name;
    std::string body;
    std::function<std::vector<std::string>()> arrived;
  };
  const Case cases[] = {
      {"network printer", "{ip: '" + sink.ip() + "', port: 9100, b64: '" + b64 + "'}",
       [&] { return sink.jobs(sink.accepted(), 0ms); }},
      {"CUPS queue", "{printer: 'kc-raw', b64: '" + b64 + "'}", [&] { return cups_.jobs("raw"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = printPage(c.body);
    test::ReplyServer site("127.0.0.1", 0, [&](const std::string&) {
      return test::withStatus(200, page, "Content-Type: text/html; charset=utf-8\r\n");
    });
    ASSERT_TRUE(site.listening());

    // From the application's own address (loopback): printed, unchanged.
    RunResult allowed = chromiumDump(site.base() + "/", {});
    EXPECT_EQ(pageResult(allowed.output), "status 200 {\"ok\":true}") << allowed.output;
    EXPECT_TRUE(waitFor([&] { return c.arrived().size() == 1; }, 20s));
    auto jobs = c.arrived();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0] == data) << jobs[0].size() << " bytes arrived of " << data.size();

    // The same page under a name that is no site of the application: the
    // helper refuses it and the browser lets the page see only a failure.
    const std::string port = std::to_string(site.port());
    RunResult refused =
        chromiumDump("http://shop.example:" + port + "/", {"--host-resolver-rules=MAP shop.example 127.0.0.1"});
    EXPECT_EQ(pageResult(refused.output), "fetch failed: TypeError: Failed to fetch") << refused.output;
    auto targets = site.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/"), 2) << "the refused page was not loaded";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(c.arrived().size(), 1u) << "the refused page printed";
  }
}

TEST_F(BrowserPrint, ClientComputerPageFromTheMainComputerReachesItsOwnHelper) {
  // A client computer opens the application from the main computer's LAN
  // address and prints on its own helper, on its own loopback.
  // Wine makes sockets in its wineserver, which stays outside the namespace.
  if (target().wine) GTEST_SKIP() << "Wine's sockets belong to the wineserver's namespace";
  test::Netns ns("kcbrowser");
  ASSERT_TRUE(ns.ok()) << ns.error();
  // The main computer's address, held by the namespace itself.
  ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.1/32", "dev", "lo"})) << ns.error();
  startHelper({"ip", "netns", "exec", ns.name()});

  const std::string data = slipBytes();
  std::unique_ptr<test::PrintSink> sink;
  std::unique_ptr<test::ReplyServer> site;
  std::string page;
  ASSERT_TRUE(ns.run([&] {
    sink = std::make_unique<test::PrintSink>(9100);
    page = printPage("{ip: '" + sink->ip() + "', port: 9100, b64: '" + test::base64(data) + "'}");
    site = std::make_unique<test::ReplyServer>("10.77.0.1", 0, [&](const std::string&) {
      return test::withStatus(200, page, "Content-Type: text/html; charset=utf-8\r\n");
    });
  }));
  ASSERT_TRUE(sink->listening() && site->listening());
  bool answers = false;
  for (int i = 0; i < 120 && !answers; ++i) {
    RunResult r = runProgram({"ip", "netns", "exec", ns.name(), "curl", "-s", "-o", "/dev/null", "--max-time", "2",
                              "http://127.0.0.1:9188/ping"},
                             {}, 10s);
    answers = r.status == 0;
    if (!answers) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(answers) << "the helper in the namespace did not answer";

  const std::string url = "http://10.77.0.1:" + std::to_string(site->port()) + "/";
  RunResult r = chromiumDump(url, {}, {"ip", "netns", "exec", ns.name()});
  const std::string result = pageResult(r.output);
  const std::string version = chromiumVersion();
  RecordProperty("chromium", version);
  if (result.starts_with("fetch failed")) {
    const bool lna = r.output.find("address space") != std::string::npos ||
                     r.output.find("Local Network Access") != std::string::npos ||
                     r.output.find("Private Network Access") != std::string::npos;
    ADD_FAILURE() << version << (lna ? " blocked" : " failed") << " the request of the page at " << url
                  << " to the helper at 127.0.0.1:9188" << (lna ? " by its Local Network Access rules" : "") << ": "
                  << result << "\n"
                  << r.output;
  } else {
    EXPECT_EQ(result, "status 200 {\"ok\":true}") << version << "\n" << r.output;
  }
  auto jobs = sink->jobs(1, 20s);
  ASSERT_EQ(jobs.size(), 1u) << version;
  EXPECT_TRUE(jobs[0] == data) << jobs[0].size() << " bytes arrived of " << data.size();
  ns.run([&] {
    site.reset();
    sink.reset();
  });
}

TEST_F(BrowserPrint, MainComputerWithDirectPrintPrintsWithoutDialog) {
  // The app window is the real Chromium on the profile that the launcher
  // seeds: the page's window.print() becomes a job in the named queue.
  if (target().wine) GTEST_SKIP() << "Chromium is a Linux program: the native launcher starts it";
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "needs an X display (tools/wine-env.sh starts Xvfb)";
  ASSERT_EQ(runProgram({"xdpyinfo"}, {}, 10s).status, 0) << "no X server answers on " << display;

  // The application: Debian's PHP on a page that prints itself once loaded.
  fs::create_directories(in_.at("php"));
  std::string php = runProgram({"sh", "-c", "command -v php"}, {}, 10s).output;
  php = php.substr(0, php.find('\n'));
  ASSERT_FALSE(php.empty()) << "php-cli is missing";
  fs::create_symlink(php, in_.at("php/php.exe"));
  in_.write("www/index.php",
            "<?php echo '<!doctype html><title>Bill</title><h1>Bill 42</h1><p>Total 12.50</p>"
            "<script>window.onload = () => setTimeout(() => window.print(), 300);</script>';\n");
  fs::create_directories(in_.at("www/storage/logs"));
  in_.write("www/storage/private/direct-print.flag", "{\"printer\":\"kc-pdf\"}");
  auto appPort = test::freePort();
  in_.write("www/desktop.flag", "{\"port\":" + std::to_string(appPort) + "}");

  // Chromium found along PATH under the first name the launcher looks for,
  // through a wrapper with the switches it needs here (root, no GPU, no
  // network beyond loopback).
  test::TempDir home("chromium home");
  const fs::path wrapper = in_.browserPath();
  {
    std::ofstream w(wrapper, std::ios::trunc);
    w << "#!/bin/sh\nexec >>'" << test::utf8(home.path() / "chromium.log")
      << "' 2>&1\nexec timeout -k 5 120 chromium --no-sandbox --disable-gpu --disable-quic"
         " --disable-background-networking --disable-component-update --disable-sync"
         " --enable-logging=stderr \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  RunResult start = in_.run({},
                            {"CUPS_SERVER=" + cups_.server(), "HOME=" + home.str(), "XDG_CONFIG_HOME=" + home.str(),
                             "XDG_CACHE_HOME=" + home.str()},
                            60s);
  EXPECT_EQ(start.status, 0) << start.output;
  EXPECT_TRUE(waitFor([&] { return cups_.jobs("pdf").size() == 1; }, 90s))
      << "no print job reached the queue kc-pdf; launcher log:\n"
      << in_.read("www/storage/logs/launcher.log") << "Chromium's log:\n"
      << test::readText(home.path() / "chromium.log");
  auto jobs = cups_.jobs("pdf");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].substr(0, 5), "%PDF-");
  // The seeded profile was Chromium's: it kept the printer.
  EXPECT_NE(test::readText(in_.windowProfilePath() / "Default" / "Preferences").find("kc-pdf"), std::string::npos);
  killProcessesMentioning(test::utf8(in_.windowProfilePath()));
  RunResult stop = in_.run({"--stop"}, {}, 60s);
  EXPECT_EQ(stop.status, 0);
}

}  // namespace
}  // namespace kc::e2e
