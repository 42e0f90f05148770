// The page kit (web/kelmor-print.js) in Debian's Chromium, headless: its own
// tests (tests/web/kit_test.js) on a page this process serves, a retry after
// a lost reply through the real helper and the ESC/POS stand-in, and the
// sample's printer test page, which talks to the helper only through the kit.
// Chromium gets the switches that keep it off the network; every page and
// printer is on loopback. Every browser run is bounded by timeout(1).
#include <gtest/gtest.h>

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <unistd.h>
#include <boost/asio.hpp>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "helper.h"
#include "lifecycle.h"
#include "net.h"
#include "rig.h"
#include "support/escpos_printer.h"
#include "support/replyserver.h"
#include "text.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string source(const std::string& rel) { return test::readText(fs::path(KC_SOURCE_DIR) / rel); }

// A query's values, as URLSearchParams writes them.
std::map<std::string, std::string> queryOf(const std::string& target) {
  std::map<std::string, std::string> out;
  std::size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    for (char& c : pair)
      if (c == '+') c = ' ';
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq));
    auto value = percentDecode(eq == std::string::npos ? "" : pair.substr(eq + 1));
    if (key && value) out[*key] = *value;
    at = end + 1;
  }
  return out;
}

// A site on loopback for one browser run: files by path, and what the page
// reports on /result?... and /done?... .
class Site {
 public:
  explicit Site(std::map<std::string, std::pair<std::string, std::string>> files)
      : files_(std::move(files)), server_("127.0.0.1", 0, [this](const std::string& target) {
          std::string path = target.substr(0, target.find('?'));
          if (path == "/result" || path == "/done") return test::withStatus(204, "");
          auto f = files_.find(path);
          if (f == files_.end()) return test::withStatus(404, "not found\n");
          return test::withStatus(200, f->second.second,
                                  "Content-Type: " + f->second.first + "\r\nCache-Control: no-store\r\n");
        }) {}
  bool listening() const { return server_.listening(); }
  std::string base() const { return server_.base(); }
  std::vector<std::map<std::string, std::string>> reports(const std::string& path) const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& t : server_.targets())
      if (t.substr(0, t.find('?')) == path) out.push_back(queryOf(t));
    return out;
  }
  bool done() const { return !reports("/done").empty(); }

 private:
  std::map<std::string, std::pair<std::string, std::string>> files_;
  test::ReplyServer server_;
};

constexpr const char* js = "text/javascript; charset=utf-8";
constexpr const char* html = "text/html; charset=utf-8";

// Runs headless Chromium on the page until `finished` holds (or 150 s),
// then ends it. Returns Chromium's output.
std::string runChromium(const std::string& url, const std::function<bool()>& finished) {
  test::TempDir home("chromium home");
  const std::string profile = test::utf8(home.path() / "profile");
  std::vector<std::string> argv = {"timeout", "-k", "5", "160", "chromium", "--headless=new"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(),
              {"--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--enable-logging=stderr",
               "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--user-data-dir=" + profile, url});
  auto run = std::async(std::launch::async, [&] {
    return runProgram(argv, {"HOME=" + home.str(), "XDG_CONFIG_HOME=" + home.str(), "XDG_CACHE_HOME=" + home.str()},
                      170s);
  });
  bool ended = false;
  waitFor([&] { return finished() || (ended = run.wait_for(0s) == std::future_status::ready); }, 150s);
  if (!ended) killProcessesMentioning(profile);
  return run.get().output;
}

// Runs headless Chromium on the page to the end of its scripts (virtual
// time: timers run at once); returns the page's DOM.
std::string dumpDom(const std::string& url) {
  test::TempDir home("chromium home");
  std::vector<std::string> argv = {"timeout", "-k", "5", "90", "chromium", "--headless=new"};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(
      argv.end(),
      {"--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
       "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
       "--user-data-dir=" + test::utf8(home.path() / "profile"), "--virtual-time-budget=15000", "--dump-dom", url});
  return runProgram(argv, {"HOME=" + home.str(), "XDG_CONFIG_HOME=" + home.str(), "XDG_CACHE_HOME=" + home.str()}, 120s)
      .output;
}

// The kit's own tests, one browser run a group.
class KitInChromium : public ::testing::TestWithParam<const char*> {};

TEST_P(KitInChromium, CasesPass) {
  if (target().wine) GTEST_SKIP() << "the kit runs in the browser; no helper takes part";
  Site site({{"/kelmor-print.js", {js, source("web/kelmor-print.js")}},
             {"/kit_test.js", {js, source("tests/web/kit_test.js")}},
             {"/kit_test.html", {html, source("tests/web/kit_test.html")}}});
  ASSERT_TRUE(site.listening());
  const std::string log = runChromium(site.base() + "/kit_test.html?group=" + GetParam(), [&] { return site.done(); });
  ASSERT_TRUE(site.done()) << "the page did not finish:\n" << log;
  auto results = site.reports("/result");
  EXPECT_GT(results.size(), 3u);
  for (auto& r : results) EXPECT_EQ(r["ok"], "1") << r["name"] << ":\n" << r["error"];
  auto done = site.reports("/done")[0];
  EXPECT_EQ(done["failed"], "0");
  EXPECT_EQ(done["passed"], std::to_string(results.size()));
}

INSTANTIATE_TEST_SUITE_P(Groups, KitInChromium, ::testing::Values("codepages", "raster", "images", "symbols", "helper"),
                         [](const auto& group) { return std::string(group.param); });

// Between the page and the helper: passes each exchange on, one a
// connection, except that the reply to the first POST /print is read from
// the helper and never given to the page (the connection just closes), as
// when a reply is lost on its way.
class DroppingProxy {
 public:
  DroppingProxy() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingProxy() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      boost::system::error_code ignored;
      for (auto* s : open_) s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    // A blocking accept wakes only for a connection.
    tcp::socket wake(ioc_);
    boost::system::error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
    for (auto& t : exchanges_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bodies of the POST /print requests that came, in order.
  std::vector<std::string> prints() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prints_;
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(ioc_);
      acceptor_.accept(*s, ec);
      std::lock_guard<std::mutex> lock(mutex_);
      if (ec || stopping_) return;
      exchanges_.emplace_back([this, s] { exchange(*s); });
    }
  }
  void track(tcp::socket* s, bool add) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (add)
      open_.push_back(s);
    else
      std::erase(open_, s);
  }
  void exchange(tcp::socket& page) {
    track(&page, true);
    tcp::socket helper(ioc_);
    track(&helper, true);
    boost::system::error_code ec;
    asio::streambuf in;
    std::size_t headEnd = asio::read_until(page, in, "\r\n\r\n", ec);
    if (!ec) {
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + headEnd);
      std::smatch m;
      std::size_t length = 0;
      if (std::regex_search(head, m, std::regex("\r\ncontent-length: *([0-9]+)", std::regex::icase)))
        length = std::stoul(m[1]);
      if (in.size() < headEnd + length) asio::read(page, in, asio::transfer_exactly(headEnd + length - in.size()), ec);
      std::string all(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
      std::string body = all.substr(headEnd);
      // One exchange a connection, so that the page never reuses one.
      head = std::regex_replace(head, std::regex("\r\nconnection:[^\r]*", std::regex::icase), "");
      head.insert(head.size() - 2, "Connection: close\r\n");
      bool drop = false;
      if (head.starts_with("POST /print ")) {
        std::lock_guard<std::mutex> lock(mutex_);
        prints_.push_back(body);
        drop = prints_.size() == 1;
      }
      helper.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), helperPort), ec);
      if (!ec) asio::write(helper, asio::buffer(head + body), ec);
      std::string reply;
      if (!ec) {
        asio::read(helper, asio::dynamic_buffer(reply), ec);  // to the helper's close
        if (!drop) asio::write(page, asio::buffer(reply), ec);
      }
    }
    track(&helper, false);
    track(&page, false);
    helper.close(ec);
    page.close(ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<tcp::socket*> open_;
  std::vector<std::thread> exchanges_;
  std::vector<std::string> prints_;
};

bool helperAnswers() { return net::getHead("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", 2s).ok; }

class KitWithHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(helperRunning()) << "something listens on 127.0.0.1:9188 already";
    ASSERT_TRUE(printer_.listening());
    // No scheduler of this computer's: the printers here are on the network.
    // The kept jobs are this test's own, not those of the Wine prefix's user.
    const fs::path local = in_.dir() / "Local App Data";
    fs::create_directories(local);
    in_.setUserEnv("LOCALAPPDATA", local);
    const std::vector<std::string> env = {"CUPS_SERVER=" + test::utf8(in_.dir() / "no-cups.sock"),
                                          "XDG_DATA_HOME=" + test::utf8(local)};
    helper_ = std::async(std::launch::async, [this, env] { return in_.run({"--print-helper"}, env, 240s); });
    ASSERT_TRUE(waitFor(helperAnswers, 60s)) << "the helper did not answer";
  }
  void TearDown() override {
    killProcessesMentioning(test::utf8(in_.dir()));
    if (target().wine) killProcessesMentioning(hostPath(in_.dir()));
    waitFor([] { return !helperRunning(); }, 10s);
  }
  std::string printerQuery() const { return "ip=" + printer_.ip() + "&port=" + std::to_string(printer_.port()); }

  test::EscposPrinter printer_;  // on 9100, a port the helper prints to
  Install in_{"kit helper"};
  std::future<RunResult> helper_;  // after in_: ends before it
};

// The page prints one receipt, with a job id, through the helper at `helper`
// and reports the outcome and the bytes it sent.
constexpr const char* printPage = R"(<!doctype html><meta charset="utf-8"><title>kit print</title>
<script type="module">
import { connect, Receipt, toBase64 } from '/kelmor-print.js';
const q = new URLSearchParams(location.search);
const report = (o) => fetch('/done?' + new URLSearchParams(o).toString());
try {
  const helper = await connect(q.get('helper'));
  const r = new Receipt({ dots: 576, codePage: 'cp858' });
  r.text('Bill 42', { align: 'center', bold: true, size: 2 }).text('Café 3,50 €').text('شكرا لكم').qr('bill-42').cut();
  const bytes = r.bytes();
  const done = await helper.print({ ip: q.get('ip'), port: Number(q.get('port')) }, bytes,
                                  { job: q.get('job'), backoff: 50 });
  await report({ outcome: done.outcome, attempts: done.attempts, repeat: !!done.repeat, job: done.job,
                 reason: done.reason || '', b64: toBase64(bytes) });
} catch (e) {
  await report({ outcome: 'error', reason: String(e && e.stack || e) });
}
</script>)";

TEST_F(KitWithHelper, RetryAfterALostReplyPrintsOnce) {
  DroppingProxy proxy;
  Site site({{"/kelmor-print.js", {js, source("web/kelmor-print.js")}}, {"/print", {html, printPage}}});
  ASSERT_TRUE(site.listening());
  const std::string log =
      runChromium(site.base() + "/print?helper=" + proxy.base() + "&job=order-42:bar&" + printerQuery(),
                  [&] { return site.done(); });
  ASSERT_TRUE(site.done()) << log;
  auto r = site.reports("/done")[0];
  // The first reply was lost: the kit asked again under the same id, and the
  // helper answered with the job's record.
  EXPECT_EQ(r["outcome"], "printed") << r["reason"];
  EXPECT_EQ(r["attempts"], "2");
  EXPECT_EQ(r["repeat"], "true");
  EXPECT_EQ(r["job"], "order-42:bar");
  auto prints = proxy.prints();
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_EQ(prints[0], prints[1]);
  EXPECT_NE(prints[0].find("\"job\":\"order-42:bar\""), std::string::npos) << prints[0];
  // Asked twice, printed once, with the page's bytes.
  auto printed = printer_.printed(1, 20s);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(test::base64(printed[0]), r["b64"]);
  EXPECT_EQ(printer_.printed(2, 0ms).size(), 1u);
}

// The page follows a printer's events through the kit, prints a held slip
// once the stream has told it the printer, and reports the first printer
// event and the slip's job events.
constexpr const char* eventsPage = R"(<!doctype html><meta charset="utf-8"><title>kit events</title>
<script type="module">
import { connect, Receipt } from '/kelmor-print.js';
const q = new URLSearchParams(location.search);
const report = (o) => fetch('/done?' + new URLSearchParams(o).toString());
try {
  const helper = await connect();
  const target = { ip: q.get('ip'), port: Number(q.get('port')) };
  let printer = null, printing = false;
  const states = [];
  helper.events(target, async ({ type, data }) => {
    if (type === 'printer' && !printer) {
      printer = data;
      printing = true;
      await helper.print(target, new Receipt().text('Kitchen 7').cut().bytes(), { hold: true, job: 'order-7' });
    } else if (type === 'job' && data.job === 'order-7') {
      states.push(data.state);
      if (data.state === 'printed') {
        await report({ printer: JSON.stringify(printer), states: states.join(' '), printing });
      }
    }
  });
} catch (e) {
  await report({ printer: 'error', states: String(e && e.stack || e) });
}
</script>)";

TEST_F(KitWithHelper, APageFollowsPrintersAndJobsThroughTheKit) {
  Site site({{"/kelmor-print.js", {js, source("web/kelmor-print.js")}}, {"/events-page", {html, eventsPage}}});
  ASSERT_TRUE(site.listening());
  const std::string log =
      runChromium(site.base() + "/events-page?ip=" + printer_.ip() + "&port=" + std::to_string(printer_.port()),
                  [&] { return site.done(); });
  ASSERT_TRUE(site.done()) << "the page heard no printed job:\n" << log;
  auto r = site.reports("/done")[0];
  EXPECT_NE(r["printer"].find("\"ip\":\"" + printer_.ip() + "\""), std::string::npos) << r["printer"];
  EXPECT_NE(r["printer"].find("\"port\":" + std::to_string(printer_.port())), std::string::npos) << r["printer"];
  EXPECT_TRUE(r["states"].ends_with("printed")) << r["states"];
  // The helper's readiness questions come as connections that print nothing.
  int slips = 0;
  for (const std::string& p : printer_.printed(1, 20s)) slips += p.find("Kitchen 7") != std::string::npos;
  EXPECT_EQ(slips, 1);
}

TEST_F(KitWithHelper, SamplePagePrintsThroughTheKit) {
  const std::string page = source("sample/www/print-test.html");
  // The page's own code does not call the helper: the kit does.
  EXPECT_EQ(page.find("fetch("), std::string::npos);
  EXPECT_NE(page.find("from '/kelmor-print.js'"), std::string::npos);
  Site site({{"/kelmor-print.js", {js, source("web/kelmor-print.js")}}, {"/print-test", {html, page}}});
  ASSERT_TRUE(site.listening());
  // events=0: the page's event stream would hold headless Chromium's
  // virtual time still.
  const std::string dom =
      dumpDom(site.base() + "/print-test?" + printerQuery() + "&hold=1&job=sample-1&print=1&events=0");
  static const std::regex result(R"re(<div id="result"[^>]*>([^<]*)</div>)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, result)) << dom;
  EXPECT_EQ(m[1].str(), "Printed on " + printer_.ip() + ":9100.") << dom;
  EXPECT_NE(dom.find("data-done=\"1\""), std::string::npos);
  // The helper also asks the printer of a held job whether it is ready, on
  // connections of their own that print nothing: only slips count.
  std::vector<std::string> printed;
  for (std::size_t connections = 1; printed.empty() && connections <= 8; ++connections) {
    printed = printer_.printed(connections, 20s);
    std::erase(printed, std::string());
  }
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("\x1b@\x1bt\x00")) << printed[0];
  EXPECT_NE(printed[0].find("Printer test\n"), std::string::npos) << printed[0];
  EXPECT_TRUE(
      printed[0].ends_with("\x1d"
                           "VB" +
                           std::string(1, '\0')))
      << printed[0];
}

}  // namespace
}  // namespace kc::e2e
