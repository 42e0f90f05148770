#include "helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "build.h"
#include "support/escpos_printer.h"
#include "support/hanging_print.h"
#include "support/httpclient.h"
#include "support/printsink.h"
#include "support/testutil.h"
#include "text.h"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::httpCall;
using test::HttpClient;
using test::httpRequest;

// Polls `cond` until it holds; false when the limit passed first.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// --- Origin policy -----------------------------------------------------------

TEST(OriginOK, WhatPagesAndAttackersSend) {
  const std::vector<std::string> none;
  struct Case {
    const char* origin;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {"null", false},
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"https://localhost:3000", true},
      {"http://LOCALHOST", false},
      {"http://Localhost:8080", false},
      {"http://localhost.", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://evil.example", false},
      {"http://127.0.0.1:8080", true},
      {"http://127.3.2.1", true},
      {"http://10.1.2.3:8080", true},
      {"http://172.16.5.4", true},
      {"http://172.31.0.1", true},
      {"http://172.32.0.1", false},
      {"http://192.168.1.20:8080", true},
      {"http://192.168.1.5@evil.example", false},
      {"http://evil.example@192.168.1.5", true},  // userinfo: the host is what counts
      {"http://a b@192.168.1.5", false},          // not a URL
      {"http://[::ffff:192.168.1.5]", true},
      {"http://[::ffff:8.8.8.8]", false},
      {"http://[::1]:8080", true},
      {"http://[fd00::1]", true},
      {"http://[fc00::1]", true},
      {"http://[fe80::1]", false},
      {"http://[fe80::1%25eth0]", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://0x7f.0.0.1", false},
      {"http://2130706433", false},
      {"http://127.1", false},
      {"http://192.168.001.010", false},
      {"http://8.8.8.8", false},
      {"http://203.0.113.5:8080", false},
      {"http://100.64.0.1", false},
      {"http://169.254.1.1", false},
      {"http://127.0.0.1:abc", false},
      {"http://127.0.0.1:", true},
      {"http://127.0.0.%31", false},
      {"http://127.0.0.1\t", false},
      {"localhost", false},
      {"localhost:8080", false},
      {"127.0.0.1", false},
      {"file://", false},
      {"http://evil.example#@127.0.0.1", false},
      {"http://evil.example?@127.0.0.1", false},
      {"ftp://127.0.0.1", true},  // the scheme is not looked at
  };
  for (const auto& c : cases) EXPECT_EQ(originOK(c.origin, none), c.ok) << c.origin;
}

TEST(OriginOK, ListedEntries) {
  const std::vector<std::string> listed = {"https://Shop.Example.com//", "", "/", "null", "https://app.example/path",
                                           "https://ÄRGER.example/"};
  EXPECT_TRUE(originOK("https://shop.example.com", listed));
  EXPECT_TRUE(originOK("HTTPS://SHOP.EXAMPLE.COM", listed));
  EXPECT_FALSE(originOK("https://shop.example.com/", listed));  // the origin itself is not trimmed
  EXPECT_FALSE(originOK("https://shop.example.com:8443", listed));
  EXPECT_TRUE(originOK("null", listed));
  EXPECT_TRUE(originOK("NULL", listed));
  EXPECT_FALSE(originOK("https://app.example", listed));  // an entry with a path matches no origin
  EXPECT_TRUE(originOK("https://ärger.example", listed));
  EXPECT_FALSE(originOK("", listed));
  EXPECT_FALSE(originOK("https://evil.example", listed));
}

TEST(HelperOrigins, SettingsFile) {
  test::TempDir dir("origins");
  EXPECT_TRUE(helperOrigins(dir.str()).empty());  // missing
  struct Case {
    const char* file;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"origins":["https://a.example","http://b.example:81/"]})", {"https://a.example", "http://b.example:81/"}},
      {R"({"ORIGINS":["https://a.example"],"other":1})", {"https://a.example"}},
      {R"({"origins":["x",5,null,"y"]})", {"x", "", "", "y"}},
      {R"({"origins":"https://a.example"})", {}},
      {R"({"origins":null})", {}},
      {R"(["https://a.example"])", {}},
      {"\xEF\xBB\xBF{\"origins\":[\"https://a.example\"]}", {}},
      {R"({"origins":["a"],"origins":["b"]})", {"b"}},
      {R"({"origins":["a"]} x)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    dir.write("kelmor-print.json", c.file);
    EXPECT_EQ(helperOrigins(dir.str()), c.expected) << c.file;
  }
}

TEST(Base64, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"AB/w", std::string("\x00\x1f\xf0", 3)},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"QU\r\nJD\r\nREVG\n", std::string("ABCDEF")},
      {"QQ=\r\n=", std::string("A")},
      {"\r\n", std::string()},
      {"QQ", std::nullopt},
      {"QUI", std::nullopt},
      {"Q", std::nullopt},
      {"QQ=", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"QQ== ", std::nullopt},
      {"QU JD", std::nullopt},
      {"QUJD\t", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ=A", std::nullopt},
      {"QU-_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

// --- The service over real sockets ------------------------------------------

// Spooler stand-ins: the network side stays real (sendTCP).
struct FakeSpooler {
  std::atomic<bool> listFails{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> printed;

  PrintOps ops() {
    PrintOps o = printOps();
    o.listPrinters = [this]() -> PrinterList {
      if (listFails) return {{}, std::string("could not list printers (boom)")};
      return {{"Kasse", "Küche & Bar"}, std::nullopt};
    };
    o.rawPrint = [this](const std::string& printer, std::string_view data) {
      if (printer.find('\0') != std::string::npos) return plainResult(std::string("invalid argument"));
      if (printer != "Kasse")
        return plainResult("printer " + quoteText(printer) + " not found on this computer (no such printer)");
      std::lock_guard<std::mutex> lock(mutex);
      printed.emplace_back(printer, std::string(data));
      return plainResult(std::nullopt);
    };
    return o;
  }
};

class Service {
 public:
  explicit Service(PrintOps ops, std::vector<std::string> origins = {}, HelperLimits limits = {}) : server_(limits) {
    listening_ = server_.listen(0);
    if (!listening_) return;
    thread_ = std::thread([this, ops = std::move(ops), origins = std::move(origins)] {
      served_ = server_.serve(helperHandler(origins, ops));
    });
  }
  ~Service() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  bool served() const { return served_; }
  std::uint16_t port() const { return server_.port(); }
  HelperServer& server() { return server_; }

 private:
  HelperServer server_;
  bool listening_ = false;
  std::atomic<bool> served_{false};
  std::thread thread_;
};

const std::string page = "http://192.168.1.20:8080";
// "version" names the interface, "build" the product version of this build.
const std::string pingBody = "{\"app\":\"kelmor-print\",\"build\":\"" + std::string(productBuild()) +
                             "\",\"printers\":[\"Kasse\",\"Küche \\u0026 Bar\"],\"version\":\"1.0.0\"}\n";

class HelperService : public ::testing::Test {
 protected:
  FakeSpooler spooler;
  test::PrintSink sink{9100};
  Service service{spooler.ops(), {"https://shop.example/"}};

  void SetUp() override {
    ASSERT_TRUE(service.listening());
    ASSERT_TRUE(sink.listening());
  }
  std::optional<test::HttpReply> call(const std::string& request) { return httpCall(service.port(), request); }
  std::optional<test::HttpReply> print(std::string_view body, std::optional<std::string> origin = page) {
    return call(httpRequest("POST", "/print", origin, body));
  }
};

TEST_F(HelperService, StatusTable) {
  const std::string refusal = std::string(refusalText) + "\n";
  struct Case {
    std::string method, target;
    std::optional<std::string> origin;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string sinkIP = sink.ip();
  const std::vector<Case> cases = {
      {"GET", "/ping", std::nullopt, "", 403, refusal},
      {"GET", "/ping", "", "", 403, refusal},
      {"GET", "/ping", "null", "", 403, refusal},
      {"OPTIONS", "/print", std::nullopt, "", 403, refusal},
      {"POST", "/print", "http://8.8.8.8", R"({"printer":"Kasse","b64":"QQ=="})", 403, refusal},
      {"GET", "/ping", page, "", 200, pingBody},
      {"GET", "/ping?x=1", page, "", 200, pingBody},
      {"POST", "/ping", "https://shop.example", "{}", 200, pingBody},
      {"DELETE", "/ping", "http://localhost", "", 200, pingBody},
      {"OPTIONS", "/ping", page, "", 204, ""},
      {"OPTIONS", "/print", page, "", 204, ""},
      {"GET", "/print", page, "", 405, "{\"error\":\"POST only\"}\n"},
      {"PUT", "/print", page, "{}", 405, "{\"error\":\"POST only\"}\n"},
      {"post", "/print", page, "{}", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "/print", page, "", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, "   ", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, "nope", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, "[]", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, "\"QQ==\"", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"b64":"QQ==")", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"b64":5})", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"printer":1,"b64":"QQ=="})", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"ip":["x"],"b64":"QQ=="})", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"ip":"127.0.0.1","port":"9100","b64":"QQ=="})", 400,
       "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"ip":"127.0.0.1","port":9100.0,"b64":"QQ=="})", 400,
       "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, R"({"ip":"127.0.0.1","port":91e2,"b64":"QQ=="})", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, "\xEF\xBB\xBF{}", 400, "{\"error\":\"bad request\"}\n"},
      {"POST", "/print", page, "null", 400, "{\"error\":\"nothing to print\"}\n"},
      {"POST", "/print", page, "{}", 400, "{\"error\":\"nothing to print\"}\n"},
      {"POST", "/print", page, R"({"printer":"Kasse","b64":""})", 400, "{\"error\":\"nothing to print\"}\n"},
      {"POST", "/print", page, R"({"printer":"Kasse","b64":null})", 400, "{\"error\":\"nothing to print\"}\n"},
      {"POST", "/print", page, R"({"printer":"Kasse","b64":"QQ"})", 400, "{\"error\":\"nothing to print\"}\n"},
      {"POST", "/print", page, R"({"printer":"Kasse","b64":"Q Q=="})", 400, "{\"error\":\"nothing to print\"}\n"},
      {"POST", "/print", page, R"({"b64":"QQ=="})", 502, "{\"error\":\"choose a printer\"}\n"},
      {"POST", "/print", page, R"({"b64":"QQ==","port":9100,"printer":""})", 502, "{\"error\":\"choose a printer\"}\n"},
      {"POST", "/print", page, R"({"printer":"Bar & <Grill>","b64":"QQ=="})", 502,
       "{\"error\":\"printer \\\"Bar \\u0026 \\u003cGrill\\u003e\\\" not found on this computer (no such "
       "printer)\"}\n"},
      {"POST", "/print", page, R"({"printer":"a\u0000b","b64":"QQ=="})", 502, "{\"error\":\"invalid argument\"}\n"},
      {"POST", "/print", page, R"({"ip":"203.0.113.5","port":80,"b64":"QQ=="})", 502,
       "{\"error\":\"203.0.113.5 is not a local network address\"}\n"},
      {"POST", "/print", page, R"({"ip":"192.168.1.50","port":9110,"b64":"QQ=="})", 502,
       "{\"error\":\"port 9110: printers use 9100\"}\n"},
      {"POST", "/print", page, R"({"ip":"192.168.1.50","port":-1,"b64":"QQ=="})", 502,
       "{\"error\":\"port -1: printers use 9100\"}\n"},
      {"POST", "/print", page, R"({"ip":"::ffff:192.168.1.50","b64":"QQ=="})", 502,
       "{\"error\":\"could not reach the printer at ::ffff:192.168.1.50:9100\"}\n"},
      {"POST", "/print", page, R"({"Printer":"Kasse","B64":"QQ==","extra":[1,{}]})", 200, "{\"ok\":true}\n"},
      {"POST", "/print", page, R"({"printer":"Kasse","b64":"QQ==","port":9110} trailing [)", 200, "{\"ok\":true}\n"},
      {"POST", "/print", page, R"({"printer":"Kasse","b64":"QQ=="}{"b64":5})", 200, "{\"ok\":true}\n"},
      {"POST", "/print", page, R"({"ip":")" + sinkIP + R"(","b64":"QQ==","printer":"Kasse"})", 200, "{\"ok\":true}\n"},
      {"POST", "/print", page, R"({"ip":")" + sinkIP + R"(","port":9100,"b64":"QQ=="})", 200, "{\"ok\":true}\n"},
      {"GET", "/other", page, "", 404, "404 page not found\n"},
      {"GET", "/ping/", page, "", 404, "404 page not found\n"},
      {"GET", "/PING", page, "", 404, "404 page not found\n"},
      {"GET", "/", std::nullopt, "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = call(httpRequest(c.method, c.target, c.origin, c.body));
    ASSERT_TRUE(r) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r->body, c.reply) << c.method << " " << c.target << " " << c.body;
    const bool accepted = c.status != 403 && c.status != 404;
    EXPECT_EQ(r->has("Access-Control-Allow-Origin"), accepted) << c.method << " " << c.target;
    if (accepted) {
      EXPECT_EQ(r->header("Access-Control-Allow-Origin"), *c.origin);
    }
  }
  // Only the two rows with the sink's address reached it, each with "A".
  auto jobs = sink.jobs(2);
  EXPECT_EQ(jobs, (std::vector<std::string>{"A", "A"}));
  // Only the rows that named "Kasse" without an address reached the spooler.
  std::lock_guard<std::mutex> lock(spooler.mutex);
  EXPECT_EQ(spooler.printed.size(), 3u);
}

TEST_F(HelperService, HeadersInOrderByteForByte) {
  auto r = call(httpRequest("GET", "/ping", page));
  ASSERT_TRUE(r);
  auto lines = r->lines();
  ASSERT_EQ(lines.size(), 8u) << r->head;
  EXPECT_EQ(r->head.substr(0, r->head.find("\r\n")), "HTTP/1.1 200 OK");
  const std::vector<std::string> gate = {"Access-Control-Allow-Origin: " + page,
                                         "Vary: Origin",
                                         "Access-Control-Allow-Methods: GET, POST, OPTIONS",
                                         "Access-Control-Allow-Headers: Content-Type",
                                         "Access-Control-Allow-Private-Network: true",
                                         "Content-Type: application/json"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), gate);
  EXPECT_EQ(lines[6].substr(0, 6), "Date: ");
  EXPECT_EQ(lines[7], "Content-Length: " + std::to_string(pingBody.size()));

  // The preflight: the same six, no body and no length.
  auto pre = call(httpRequest("OPTIONS", "/print", page, "",
                              "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Private-Network: "
                              "true\r\n"));
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->head.substr(0, pre->head.find("\r\n")), "HTTP/1.1 204 No Content");
  auto preLines = pre->lines();
  ASSERT_EQ(preLines.size(), 7u) << pre->head;
  EXPECT_EQ(std::vector<std::string>(preLines.begin(), preLines.begin() + 6), gate);
  EXPECT_EQ(pre->body, "");

  // An error status carries the gate's headers too.
  auto bad = call(httpRequest("GET", "/print", page));
  ASSERT_TRUE(bad);
  auto badLines = bad->lines();
  EXPECT_EQ(std::vector<std::string>(badLines.begin(), badLines.begin() + 6), gate);

  // The refusal: plain text, 64 bytes and a line break, no CORS header.
  auto refused = call(httpRequest("GET", "/ping", "http://evil.example"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refusalText.size(), 64u);
  EXPECT_EQ(refused->body.size(), 65u);
  auto refusedLines = refused->lines();
  ASSERT_EQ(refusedLines.size(), 4u) << refused->head;
  EXPECT_EQ(refusedLines[0], "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(refusedLines[1], "X-Content-Type-Options: nosniff");

  auto missing = call(httpRequest("GET", "/nothing", page));
  ASSERT_TRUE(missing);
  auto missingLines = missing->lines();
  ASSERT_EQ(missingLines.size(), 4u) << missing->head;
  EXPECT_EQ(missingLines[0], "Content-Type: text/plain; charset=utf-8");
  EXPECT_EQ(missingLines[1], "X-Content-Type-Options: nosniff");
}

TEST_F(HelperService, PathsNotInCleanFormAreRedirected) {
  struct Case {
    const char* target;
    const char* location;
  };
  const Case cases[] = {{"//ping", "/ping"}, {"/./print", "/print"}, {"/a/../ping?x=1", "/ping?x=1"},
                        {"/ping/..", "/"},   {"/x//y/", "/x/y/"},    {"/%2e/ping", "/ping"}};
  for (const auto& c : cases) {
    auto r = call(httpRequest("GET", c.target, page));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->header("Location"), c.location) << c.target;
    EXPECT_FALSE(r->has("Access-Control-Allow-Origin")) << c.target;
  }
  // Other forms of a target that still name a route.
  auto absolute = call(httpRequest("GET", "http://127.0.0.1:9188/ping", page));
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->status, 200);
  auto escaped = call(httpRequest("GET", "/p%69ng", page));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->status, 200);
  auto head = call(httpRequest("HEAD", "/ping", page));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(pingBody.size()));
}

TEST_F(HelperService, PingReportsAFailedListWith200) {
  spooler.listFails = true;
  auto r = call(httpRequest("GET", "/ping", page));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"app\":\"kelmor-print\",\"build\":\"" + std::string(productBuild()) +
                         "\",\"error\":\"could not list printers (boom)\",\"printers\":[],\"version\":\"1.0.0\"}\n");
}

// /status and confirmed printing through the router, with print functions
// that say what the test wants and record what they were asked.
struct Asked {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(s));
  }
};

PrintOps statusOps(FakeSpooler& spooler, Asked& asked) {
  PrintOps o = spooler.ops();
  o.printerStatus = [&asked](const std::string& printer) -> PrinterStatus {
    asked.add("status " + printer);
    if (printer == "Kasse") return {std::nullopt, Readiness::ready, ""};
    if (printer == "Küche & Bar") return {std::nullopt, Readiness::notReady, "out of paper"};
    if (printer == "Theke") return {std::nullopt, Readiness::ready, "paper near end"};
    return {"printer " + quoteText(printer) + " not found on this computer (no such printer)", Readiness::unknown, ""};
  };
  o.rawPrintConfirmed = [&asked](const std::string& printer, std::string_view data,
                                 std::chrono::milliseconds wait) -> PrintResult {
    asked.add("confirmed " + printer + " " + std::string(data) + " " + std::to_string(wait.count()));
    if (printer == "Kasse") return {Outcome::sent, "", false};
    if (printer == "Theke") return {Outcome::printed, "paper near end", false};
    if (printer == "Bar") return {Outcome::unknown, "the printer did not confirm within 8 s", false};
    if (printer == "Küche") return {Outcome::failed, "out of paper", false};
    return {Outcome::failed, "out of paper: the slip is still in the printer queue", true};
  };
  return o;
}

TEST(HelperStatus, RoutesAndReplies) {
  Asked asked;
  FakeSpooler spooler;
  Service service(statusOps(spooler, asked));
  ASSERT_TRUE(service.listening());
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
    std::string asked;  // what the print functions were asked, if anything
  };
  const std::string bad = "{\"error\":\"bad request\"}\n";
  const std::vector<Case> cases = {
      {"GET", "/status?printer=Kasse", "", 200, "{\"state\":\"ready\"}\n", "status Kasse"},
      {"POST", "/status?printer=K%C3%BCche+%26+Bar", "", 200, "{\"reason\":\"out of paper\",\"state\":\"not-ready\"}\n",
       "status Küche & Bar"},
      {"GET", "/status?x=1&printer=Theke", "", 200, "{\"reason\":\"paper near end\",\"state\":\"ready\"}\n",
       "status Theke"},
      {"GET", "/status?printer=Nope", "", 502,
       "{\"error\":\"printer \\\"Nope\\\" not found on this computer (no such printer)\"}\n", "status Nope"},
      {"GET", "/status?ip=203.0.113.5&port=9100", "", 502,
       "{\"error\":\"203.0.113.5 is not a local network address\"}\n", ""},
      {"GET", "/status?ip=192.168.1.50&port=9110&printer=Kasse", "", 502,
       "{\"error\":\"port 9110: printers use 9100\"}\n", ""},
      {"GET", "/status", "", 502, "{\"error\":\"choose a printer\"}\n", ""},
      {"GET", "/status?ip=192.168.1.50&port=nine", "", 400, bad, ""},
      {"GET", "/status?printer=%zz", "", 400, bad, ""},
      {"OPTIONS", "/status?printer=Kasse", "", 204, "", ""},
      // Confirmed prints: the outcome, the reason, and whether anything went out.
      {"POST", "/print", R"({"printer":"Kasse","b64":"QQ==","confirm":true})", 200,
       "{\"ok\":true,\"outcome\":\"sent\"}\n", "confirmed Kasse A 8000"},
      {"POST", "/print", R"({"printer":"Theke","b64":"QQ==","confirm":true,"wait":2.5})", 200,
       "{\"ok\":true,\"outcome\":\"printed\",\"reason\":\"paper near end\"}\n", "confirmed Theke A 2500"},
      {"POST", "/print", R"({"printer":"Bar","b64":"QQ==","CONFIRM":true,"wait":1e9})", 200,
       "{\"ok\":true,\"outcome\":\"unknown\",\"reason\":\"the printer did not confirm within 8 s\"}\n",
       "confirmed Bar A 20000"},
      {"POST", "/print", R"({"printer":"Küche","b64":"QQ==","confirm":true,"wait":-1})", 502,
       "{\"error\":\"out of paper\",\"outcome\":\"failed\",\"reason\":\"out of paper\",\"sent\":false}\n",
       "confirmed Küche A 0"},
      {"POST", "/print", R"({"printer":"Lager","b64":"QQ==","confirm":true})", 502,
       "{\"error\":\"out of paper: the slip is still in the printer queue\",\"outcome\":\"failed\",\"reason\":\"out "
       "of paper: the slip is still in the printer queue\",\"sent\":true}\n",
       "confirmed Lager A 8000"},
      {"POST", "/print", R"({"b64":"QQ==","confirm":true})", 502,
       "{\"error\":\"choose a printer\",\"outcome\":\"failed\",\"reason\":\"choose a printer\",\"sent\":false}\n", ""},
      {"POST", "/print", R"({"ip":"203.0.113.5","b64":"QQ==","confirm":true})", 502,
       "{\"error\":\"203.0.113.5 is not a local network address\",\"outcome\":\"failed\",\"reason\":\"203.0.113.5 is "
       "not a local network address\",\"sent\":false}\n",
       ""},
      // Without "confirm" (or with false) the reply is what it always was.
      {"POST", "/print", R"({"printer":"Kasse","b64":"QQ==","confirm":false,"wait":3})", 200, "{\"ok\":true}\n", ""},
      {"POST", "/print", R"({"printer":"Kasse","b64":"QQ==","confirm":"yes"})", 400, bad, ""},
      {"POST", "/print", R"({"printer":"Kasse","b64":"QQ==","confirm":true,"wait":"8"})", 400, bad, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    asked.calls.clear();
    auto r = httpCall(service.port(), httpRequest(c.method, c.target, page, c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), page);
    std::lock_guard<std::mutex> lock(asked.mutex);
    EXPECT_EQ(asked.calls, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
  }
  auto refused = httpCall(service.port(), httpRequest("GET", "/status?printer=Kasse", "https://evil.example"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

// A confirmed print through the real service to a network printer stand-in:
// printed, and what the printer got is the slip and the completion request.
TEST(HelperStatus, NetworkPrinterConfirmsThroughTheService) {
  test::EscposPrinter printer;
  ASSERT_TRUE(printer.listening());
  FakeSpooler spooler;
  Service service(spooler.ops());
  ASSERT_TRUE(service.listening());
  const std::string where = "\"ip\":\"" + printer.ip() + "\",\"port\":" + std::to_string(printer.port());
  auto ready =
      httpCall(service.port(),
               httpRequest("GET", "/status?ip=" + printer.ip() + "&port=" + std::to_string(printer.port()), page));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "{\"state\":\"ready\"}\n");
  auto r = httpCall(service.port(), httpRequest("POST", "/print", page,
                                                "{" + where + ",\"b64\":\"S2Fzc2UK\",\"confirm\":true,\"wait\":5}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"outcome\":\"printed\"}\n");
  auto printed = printer.printed(2);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1], "Kasse\n");
}

// The tail of an earlier job (another id, then its GS r answer) reaches the
// page as what it is: no confirmation of this slip, which ran out of paper.
TEST(HelperStatus, AnEarlierJobsTailIsNoConfirmation) {
  test::EscposPrinter::Options o;
  o.processIds = false;
  o.earlierJob = true;
  o.paper = 3;
  test::EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  FakeSpooler spooler;
  Service service(spooler.ops());
  ASSERT_TRUE(service.listening());
  const std::string where = "\"ip\":\"" + printer.ip() + "\",\"port\":" + std::to_string(printer.port());
  auto r = httpCall(service.port(), httpRequest("POST", "/print", page,
                                                "{" + where + ",\"b64\":\"S2Fzc2UK\",\"confirm\":true,\"wait\":8}"));
  ASSERT_TRUE(r);
  const std::string reason = "out of paper: the slip waits in the printer and prints when paper is loaded";
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body,
            "{\"error\":\"" + reason + "\",\"outcome\":\"failed\",\"reason\":\"" + reason + "\",\"sent\":true}\n");
  EXPECT_EQ(printer.printed(1).at(0), "Kas");
}

TEST_F(HelperService, SlipBytesPassUnchanged) {
  // Every byte value, CR LF breaks in the base64, over both ways of printing.
  std::string data;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) data += char(b);
  std::string b64 = test::base64(data, 19);  // a CR LF after every 76 characters
  auto r = print(R"({"ip":")" + sink.ip() + R"(","b64":")" + b64 + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  auto jobs = sink.jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0] == data);
  r = print(R"({"printer":"Kasse","b64":")" + b64 + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard<std::mutex> lock(spooler.mutex);
  ASSERT_EQ(spooler.printed.size(), 1u);
  EXPECT_TRUE(spooler.printed[0].second == data);
}

TEST_F(HelperService, BodyIsReadUpTo4MiB) {
  // A complete object early in a body longer than the limit: accepted.
  std::string early = R"({"ip":")" + sink.ip() + R"(","b64":"QQ=="})" + std::string(5 << 20, ' ');
  auto r = print(early);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sink.jobs(1), std::vector<std::string>{"A"});

  // An object not complete within 4 MiB: refused, whatever follows.
  std::string late = R"({"printer":"Kasse","b64":")" + std::string(maxPrintBody, 'Q') + "==\"}";
  r = print(late);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"bad request\"}\n");

  // The largest slip that fits: three quarters of the limit.
  std::string fits = R"({"printer":"Kasse","b64":")";
  std::string b64(maxPrintBody - fits.size() - 2, 'Q');
  b64.resize(b64.size() / 4 * 4);
  fits += b64 + "\"}";
  ASSERT_LE(fits.size(), maxPrintBody);
  r = print(fits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HelperService, KeepAliveAndPipelining) {
  HttpClient c("127.0.0.1", service.port());
  ASSERT_TRUE(c.connected());
  // Three requests in one write, answered in order on the same connection.
  ASSERT_TRUE(c.send(httpRequest("GET", "/ping", page) + httpRequest("POST", "/print", page, R"({"b64":"QQ=="})") +
                     httpRequest("GET", "/nothing", page)));
  auto a = c.read();
  auto b = c.read();
  auto d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, pingBody);
  EXPECT_EQ(b->body, "{\"error\":\"choose a printer\"}\n");
  EXPECT_EQ(d->status, 404);
  // After a pause the connection still serves; a body the route never read
  // is skipped.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(c.send(httpRequest("GET", "/print", page, std::string(1000, 'x'))));
  auto e = c.read();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 405);
  ASSERT_TRUE(c.send(httpRequest("OPTIONS", "/ping", page)));
  auto f = c.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 204);
  ASSERT_TRUE(c.send(httpRequest("GET", "/ping", page, "", "Connection: close\r\n")));
  auto g = c.read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed(5s));
}

TEST_F(HelperService, ChunkedBodyAndExpectContinue) {
  HttpClient c("127.0.0.1", service.port());
  ASSERT_TRUE(c.connected());
  std::string head = "POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](std::string_view part) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    return size + std::string(part) + "\r\n";
  };
  ASSERT_TRUE(c.send(head + chunk("{\"printer") + chunk("\":\"Kasse\",\"b64\":\"QQ==\"}") + "0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");

  std::string body = R"({"printer":"Kasse","b64":"QUI="})";
  ASSERT_TRUE(c.send("POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page +
                     "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto cont = c.read(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.send(body));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
}

TEST_F(HelperService, SlowHeadIsClosedAt10sWhileOthersAreServed) {
  HttpClient slow("127.0.0.1", service.port());
  ASSERT_TRUE(slow.connected());
  auto t0 = std::chrono::steady_clock::now();
  // Meanwhile other clients are served at once.
  std::vector<long long> servedMs;
  std::thread others([&] {
    for (int i = 0; i < 5; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto r = call(httpRequest("GET", "/ping", page));
      if (r && r->status == 200)
        servedMs.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
      std::this_thread::sleep_for(1s);
    }
  });
  // One byte of the head every 500 ms: never complete in time.
  std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\nX-Pad: ";
  bool closed = false;
  std::string received;
  for (std::size_t i = 0; i < 40 && !closed; ++i) {
    slow.send(i < head.size() ? head.substr(i, 1) : "a");
    closed = slow.waitClosed(500ms, &received);
  }
  auto took = std::chrono::steady_clock::now() - t0;
  others.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(received, "");  // closed without a reply
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(servedMs.size(), 5u);
  for (auto ms : servedMs) EXPECT_LT(ms, 2000);
}

TEST_F(HelperService, IdleKeepAliveOutlastsTheHeadLimit) {
  HttpClient c("127.0.0.1", service.port());
  ASSERT_TRUE(c.send(httpRequest("GET", "/ping", page)));
  ASSERT_TRUE(c.read());
  // Idle past the head limit; the next request begins only now and is served.
  std::string ignored;
  EXPECT_FALSE(c.waitClosed(11s, &ignored));
  ASSERT_TRUE(c.send(httpRequest("GET", "/ping", page)));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HelperService, FiftyPagesPrintAtOnce) {
  constexpr int clients = 50;
  std::vector<std::thread> threads;
  std::vector<std::string> replies(clients);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // "job NN" in base64 differs per client.
      std::string text = "job-" + std::to_string(100 + i) + "-x";
      std::string b64 = test::base64(text);
      auto r = print(R"({"ip":")" + sink.ip() + R"(","b64":")" + b64 + "\"}");
      if (r) replies[std::size_t(i)] = std::to_string(r->status) + " " + r->body;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < clients; ++i) EXPECT_EQ(replies[std::size_t(i)], "200 {\"ok\":true}\n") << i;
  auto jobs = sink.jobs(clients);
  ASSERT_EQ(jobs.size(), std::size_t(clients));
  std::set<std::string> distinct(jobs.begin(), jobs.end());
  EXPECT_EQ(distinct.size(), std::size_t(clients));
  for (int i = 0; i < clients; ++i) EXPECT_EQ(distinct.count("job-" + std::to_string(100 + i) + "-x"), 1u) << i;
}

// Bodies of 4 MiB whose members nobody reads, six of each shape at once:
// each is answered as the record in it says.
TEST_F(HelperService, LargeBodiesOfEveryShapeAtOnce) {
  std::string numbers = "{\"x\":[0";
  while (numbers.size() < maxPrintBody - 4) numbers += ",0";
  numbers += "]}";
  std::string arrays = "[[]";
  while (arrays.size() < maxPrintBody - 4) arrays += ",[]";
  arrays += "]";
  std::string members = "{";
  for (int i = 0; members.size() < maxPrintBody - 64; ++i)
    members += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  members += R"("b64":"QQ==","printer":"Kasse"})";
  struct Case {
    const std::string* body;
    int status;
    std::string reply;
  };
  const Case cases[] = {{&numbers, 400, "{\"error\":\"nothing to print\"}\n"},
                        {&arrays, 400, "{\"error\":\"bad request\"}\n"},
                        {&members, 200, "{\"ok\":true}\n"}};
  for (const auto& c : cases) {
    ASSERT_LE(c.body->size(), maxPrintBody);
    std::vector<std::thread> threads;
    std::vector<std::string> replies(6);
    for (std::size_t i = 0; i < replies.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = print(*c.body);
        if (r) replies[i] = std::to_string(r->status) + " " + r->body;
      });
    for (auto& t : threads) t.join();
    for (const auto& r : replies) EXPECT_EQ(r, std::to_string(c.status) + " " + c.reply) << c.body->substr(0, 10);
  }
  std::lock_guard<std::mutex> lock(spooler.mutex);
  EXPECT_EQ(spooler.printed.size(), 6u);
}

// The first complete value ends the reading: the reply does not wait for the
// rest of an announced body, and the connection then closes.
TEST_F(HelperService, ReplyGoesOutAtTheEndOfTheFirstValue) {
  std::string data(52000, 'z');
  std::string value = R"({"ip":")" + sink.ip() + R"(","b64":")" + test::base64(data) + "\"}";
  ASSERT_GT(value.size(), 65536u);
  for (const char* connection : {"Connection: close\r\n", ""}) {
    HttpClient c("127.0.0.1", service.port());
    ASSERT_TRUE(c.send("POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\n" + connection +
                       "Content-Length: 210000\r\n\r\n" + value));
    auto r = c.read(20s);
    ASSERT_TRUE(r) << connection;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.waitClosed(20s));
  }
  auto jobs = sink.jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0] == data && jobs[1] == data);
}

// Refusals and wrong routes are answered at once, without waiting for the
// body their head announces, and the connection closes.
TEST_F(HelperService, ErrorsDoNotWaitForAnAnnouncedBody) {
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST /print HTTP/1.1\r\nHost: x\r\nOrigin: http://evil.example\r\nContent-Length: 100\r\n\r\n", 403},
      {"POST /print HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", 403},
      {"POST /nothing HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\nContent-Length: 100\r\n\r\n", 404},
      {"PUT /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\nContent-Length: 100\r\n\r\nabc", 405},
      {"PUT /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 405},
  };
  for (const auto& c : cases) {
    HttpClient client("127.0.0.1", service.port());
    ASSERT_TRUE(client.send(c.head));
    auto r = client.read(20s);
    ASSERT_TRUE(r) << c.head;
    EXPECT_EQ(r->status, c.status) << c.head;
    EXPECT_EQ(r->header("Connection"), "close") << c.head;
    EXPECT_TRUE(client.waitClosed(20s)) << c.head;
  }
  // A short body that has arrived with its head is skipped: the connection stays.
  HttpClient kept("127.0.0.1", service.port());
  ASSERT_TRUE(kept.send(httpRequest("PUT", "/print", page, std::string(100, 'x'))));
  auto r = kept.read(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_FALSE(r->has("Connection"));
  ASSERT_TRUE(kept.send(httpRequest("GET", "/ping", page)));
  r = kept.read(20s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// With every place taken, a new connection gets the place of the one idle the
// longest; with none idle it waits until one ends.
TEST(HelperConnections, IdleOnesMakeRoomOldestFirst) {
  FakeSpooler spooler;
  HelperLimits limits;
  limits.maxConnections = 4;
  Service service(spooler.ops(), {}, limits);
  ASSERT_TRUE(service.listening());
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<HttpClient>("127.0.0.1", service.port()));
    ASSERT_TRUE(idle.back()->send(httpRequest("GET", "/ping", page)));
    auto r = idle.back()->read(20s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    // Every connection open waits for its next request again.
    const std::size_t open = std::min<std::size_t>(idle.size(), limits.maxConnections);
    ASSERT_TRUE(eventually([&] { return service.server().idleConnections() == open; }, 20s)) << i;
  }
  auto r = httpCall(service.port(), httpRequest("GET", "/ping", page));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The seven oldest made room, the three newest are served still.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(idle[std::size_t(i)]->waitClosed(20s)) << i;
  for (int i = 7; i < 10; ++i) {
    ASSERT_TRUE(idle[std::size_t(i)]->send(httpRequest("GET", "/ping", page))) << i;
    auto again = idle[std::size_t(i)]->read(20s);
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->status, 200) << i;
  }
  idle.clear();
  ASSERT_TRUE(eventually([&] { return service.server().openConnections() == 0; }, 20s));

  // Four connections in the middle of a body: none is idle, the fifth waits.
  std::vector<std::unique_ptr<HttpClient>> busy;
  for (std::size_t i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<HttpClient>("127.0.0.1", service.port()));
    ASSERT_TRUE(busy.back()->send("POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page +
                                  "\r\nContent-Length: 14\r\n\r\n{\"b64\":"));
    ASSERT_TRUE(eventually(
        [&] { return service.server().openConnections() == i + 1 && service.server().idleConnections() == 0; }, 20s));
  }
  HttpClient waiting("127.0.0.1", service.port());
  ASSERT_TRUE(waiting.send(httpRequest("GET", "/ping", page)));
  ASSERT_TRUE(busy[0]->send("\"QQ==\"}"));
  auto done = busy[0]->read(20s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "{\"error\":\"choose a printer\"}\n");
  busy[0].reset();  // its place goes to the waiting one
  auto served = waiting.read(20s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

TEST(HelperConnections, IdleKeepAliveClosesAtTheIdleLimit) {
  FakeSpooler spooler;
  HelperLimits limits;
  limits.idleTimeout = 1s;
  Service service(spooler.ops(), {}, limits);
  ASSERT_TRUE(service.listening());
  HttpClient c("127.0.0.1", service.port());
  ASSERT_TRUE(c.send(httpRequest("GET", "/ping", page)));
  ASSERT_TRUE(c.read());
  std::string received;
  EXPECT_TRUE(c.waitClosed(20s, &received));
  EXPECT_EQ(received, "");
}

#ifndef _WIN32
// A helper short of descriptors (64 at most) with many idle connections: it
// does not end, and a new request is served once idle ones make room.
TEST(HelperConnections, ShortOfDescriptorsServesOn) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers test memory for their reports through a pipe of their
  // own, which a process out of descriptors cannot open: they then report
  // sound code as broken and end the process.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  test::TempDir home("helper fds");
  const std::uint16_t port = test::freePort();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    std::string portText = std::to_string(port);
    execl(KC_HELPER_DRIVER, KC_HELPER_DRIVER, home.str().c_str(), portText.c_str(), "--fixed-printers", nullptr);
    _exit(127);
  }
  auto alive = [&] { return waitpid(child, nullptr, WNOHANG) == 0; };
  bool up = false;
  for (int i = 0; i < 200 && !up && alive(); ++i) {
    up = HttpClient("127.0.0.1", port).connected();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(up);
  for (int round = 0; round < 2 && up; ++round) {
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<HttpClient>("127.0.0.1", port));
    auto r = httpCall(port, httpRequest("GET", "/ping", page));
    ASSERT_TRUE(r) << round;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(alive());
  }
  ::kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}
#endif

// A printer list whose /ping reply is about 4 MB.
std::vector<std::string> manyPrinters() {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("printer " + std::to_string(i) + std::string(200, 'x'));
  return names;
}

// Clients that stall in each phase of a connection: each loses its place at
// that phase's limit, and a new page is served although every place was taken.
TEST(HelperConnections, StalledClientsLoseTheirPlace) {
  // A /ping reply of about 4 MB: a few of them fill the socket buffers of a
  // client that does not read.
  const std::vector<std::string> names = manyPrinters();
  FakeSpooler spooler;
  PrintOps ops = spooler.ops();
  ops.listPrinters = [names] { return PrinterList{names, std::nullopt}; };
  HelperLimits limits;
  limits.maxConnections = 3;
  limits.headTimeout = 500ms;
  limits.bodyIdleTimeout = 500ms;
  limits.bodyTimeout = 1500ms;
  limits.replyTimeout = 500ms;
  Service service(ops, {}, limits);
  ASSERT_TRUE(service.listening());

  const std::string head = "POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\nContent-Length: 100\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool trickle = false;  // then a byte of the body every 200 ms
  };
  std::string pipelined;
  for (int i = 0; i < 6; ++i) pipelined += httpRequest("GET", "/ping", page);
  const std::vector<Case> cases = {
      {"body never sent", head + "\r\n{"},
      {"body trickled", head + "\r\n{", true},
      {"100-continue, then silence", head + "Expect: 100-continue\r\n\r\n"},
      {"replies never read", pipelined},
      {"head never finished", "GET /ping HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HttpClient>> stalled;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
      stalled.push_back(std::make_unique<HttpClient>("127.0.0.1", service.port()));
      ASSERT_TRUE(stalled.back()->send(c.request));
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      for (int i = 0; c.trickle && i < 100 && !stop; ++i) {
        std::this_thread::sleep_for(200ms);
        for (auto& s : stalled) s->send(" ");
      }
    });
    // The stalled clients were accepted first (the backlog is served in
    // order) and take every place; a new page gets its answer once they have
    // lost their places. How long they keep them depends on the limits, so
    // their count is only waited for, not asserted.
    eventually([&] { return service.server().openConnections() == limits.maxConnections; }, 2s);
    auto r = httpCall(service.port(), httpRequest("OPTIONS", "/ping", page));
    stop = true;
    trickler.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    if (c.request != pipelined) {
      for (auto& s : stalled) EXPECT_TRUE(s->waitClosed(20s));
    }
    stalled.clear();
    ASSERT_TRUE(eventually([&] { return service.server().openConnections() == 0; }, 20s));
  }
}

// Chunk lines and trailers that never end are refused once a connection's
// buffer is full, instead of growing it with every byte.
TEST(HelperConnections, EndlessChunkLinesAndTrailersAreRefused) {
  FakeSpooler spooler;
  Service service(spooler.ops());
  ASSERT_TRUE(service.listening());
  const std::string head =
      "POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(1 << 20, 'a');
  struct Case {
    std::string name;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"chunk extension", head + "1;"},
      {"chunk extension after a chunk", head + "1\r\n{\r\n1;x="},
      {"trailer", head + "1\r\n{\r\n0\r\nX-Trailer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client("127.0.0.1", service.port());
    ASSERT_TRUE(client.connected());
    // The helper refuses before it has taken all of this, then reads and
    // drops the rest for a moment before it closes, so the whole of it goes
    // out first and the reply is read after (one thread on the socket).
    (void)client.send(c.start + endless + endless);
    auto r = client.read(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(r->header("Connection"), "close");
  }
  EXPECT_TRUE(spooler.printed.empty());
}

// A connection serves a bounded number of requests, then closes after the
// last reply; the rest of what was sent is not served.
TEST(HelperConnections, RequestsPerConnectionAreCapped) {
  FakeSpooler spooler;
  Service service(spooler.ops());
  ASSERT_TRUE(service.listening());
  HttpClient c("127.0.0.1", service.port());
  std::string requests;
  for (std::size_t i = 0; i < maxRequestsPerConnection + 20; ++i) requests += httpRequest("OPTIONS", "/ping", page);
  ASSERT_TRUE(c.send(requests));
  for (std::size_t i = 1; i <= maxRequestsPerConnection; ++i) {
    auto r = c.read(10s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->header("Connection"), i == maxRequestsPerConnection ? "close" : "") << i;
  }
  std::string rest;
  EXPECT_TRUE(c.waitClosed(10s, &rest));
  EXPECT_EQ(rest, "");
}

// A connection whose request is in its handler keeps its place, whatever
// else connects; the new one waits for it.
TEST(HelperConnections, BusyConnectionIsNeverEvicted) {
  std::mutex gate;
  std::atomic<int> inside{0};
  PrintOps ops = printOps();
  ops.listPrinters = [&] {
    ++inside;
    std::lock_guard<std::mutex> wait(gate);
    return PrinterList{{"Kasse"}, std::nullopt};
  };
  HelperLimits limits;
  limits.maxConnections = 1;
  Service service(ops, {}, limits);
  ASSERT_TRUE(service.listening());
  std::unique_lock<std::mutex> held(gate);
  HttpClient busy("127.0.0.1", service.port());
  ASSERT_TRUE(busy.send(httpRequest("GET", "/ping", page)));
  ASSERT_TRUE(eventually([&] { return inside == 1; }, 10s));
  // Longer than a new connection's grace: it could take the place if the
  // busy one were counted as waiting.
  HttpClient later("127.0.0.1", service.port());
  ASSERT_TRUE(later.send(httpRequest("OPTIONS", "/ping", page)));
  std::this_thread::sleep_for(1500ms);
  held.unlock();
  auto r = busy.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto l = later.read(10s);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 204);
}

// A request whose head or body completes just as its deadline passes is
// either served and answered or not served at all: never printed without a
// reply. The watchdog's clock is moved past every deadline at a different
// moment of each round.
TEST(HelperConnections, RequestAtItsDeadlineIsAnsweredOrNotServed) {
  FakeSpooler spooler;
  std::atomic<std::int64_t> aheadMs{0};
  HelperLimits limits;
  limits.watchdogClock = [&] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(aheadMs.load()); };
  Service service(spooler.ops(), {}, limits);
  ASSERT_TRUE(service.listening());
  const std::string request = httpRequest("POST", "/print", page, R"({"printer":"Kasse","b64":"QQ=="})");
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  std::size_t answered = 0, closed = 0;
  for (int round = 0; round < 24; ++round) {
    HttpClient c("127.0.0.1", service.port());
    ASSERT_TRUE(c.connected());
    // The last byte of the head, or of the body, is held back.
    const std::size_t cut = round % 2 ? headEnd - 1 : request.size() - 1;
    ASSERT_TRUE(c.send(request.substr(0, cut)));
    // The connection has taken what was sent: its head or its body is due.
    ASSERT_TRUE(eventually([&] { return service.server().idleConnections() == 0; }, 5s));
    aheadMs += 60000;
    std::this_thread::sleep_for(std::chrono::milliseconds(round / 2 * 25));
    c.send(request.substr(cut));
    auto r = c.read(10s);
    if (r) {
      ++answered;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "{\"ok\":true}\n");
    } else {
      ++closed;
    }
    ASSERT_TRUE(eventually([&] { return service.server().openConnections() == 0; }, 10s));
  }
  std::lock_guard<std::mutex> lock(spooler.mutex);
  EXPECT_EQ(spooler.printed.size(), answered);
  EXPECT_GT(closed, 0u);
}

// Stopping: the listener closes, a waiting connection closes, and a request
// in its handler runs to its end and gets its reply before serve() returns.
TEST(HelperConnections, StopAnswersTheRequestInItsHandler) {
  std::mutex gate;
  std::atomic<int> inside{0};
  FakeSpooler spooler;
  PrintOps ops = spooler.ops();
  auto print = ops.rawPrint;
  ops.rawPrint = [&](const std::string& printer, std::string_view data) {
    ++inside;
    std::lock_guard<std::mutex> wait(gate);
    return print(printer, data);
  };
  auto service = std::make_unique<Service>(ops);
  ASSERT_TRUE(service->listening());
  const std::uint16_t port = service->port();
  std::unique_lock<std::mutex> held(gate);
  HttpClient waiting("127.0.0.1", port);
  ASSERT_TRUE(waiting.connected());
  HttpClient printing("127.0.0.1", port);
  ASSERT_TRUE(printing.send(httpRequest("POST", "/print", page, R"({"printer":"Kasse","b64":"QQ=="})")));
  ASSERT_TRUE(eventually([&] { return inside == 1; }, 10s));
  service->server().stop();
  EXPECT_TRUE(waiting.waitClosed(10s));
  EXPECT_TRUE(eventually([&] { return !HttpClient("127.0.0.1", port).connected(); }, 10s));
  EXPECT_FALSE(service->served());
  held.unlock();
  auto r = printing.read(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(printing.waitClosed(10s));
  EXPECT_TRUE(eventually([&] { return service->served(); }, 10s));
  service.reset();
  EXPECT_EQ(spooler.printed.size(), 1u);
}

// Spooler questions that hang are left behind after the wait, and once
// `maxStuck` hang, further ones are answered at once without being asked;
// when the hung ones end, questions are asked again.
TEST(HelperStatus, HungSpoolerQuestionsAreBoundedAndCapped) {
  std::mutex gate;
  std::atomic<int> asked{0};
  PrintOps hung = printOps();
  hung.listPrinters = [&] {
    ++asked;
    std::lock_guard<std::mutex> wait(gate);
    return PrinterList{{"Kasse"}, std::nullopt};
  };
  hung.printerStatus = [&](const std::string&) {
    ++asked;
    std::lock_guard<std::mutex> wait(gate);
    return PrinterStatus{std::nullopt, Readiness::ready, {}};
  };
  SpoolerBound bound;
  bound.wait = 100ms;
  bound.maxStuck = 3;
  PrintOps ops = boundSpooler(hung, bound);
  std::unique_lock<std::mutex> held(gate);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ops.listPrinters().error, "could not list printers (the spooler did not answer within 1 s)");
    EXPECT_EQ(ops.printerStatus("Küche").error,
              "printer \"Küche\" could not be looked up (the spooler did not answer within 1 s)");
  }
  EXPECT_EQ(asked, 3);  // the cap was reached by the third; the rest were not asked
  held.unlock();
  EXPECT_TRUE(eventually(
      [&] {
        auto list = ops.listPrinters();
        return !list.error && list.names == std::vector<std::string>{"Kasse"};
      },
      10s));
  EXPECT_EQ(ops.printerStatus("Kasse").state, Readiness::ready);
}

// A spooler print that hangs is given up after the bound with a verdict
// that says no less than what happened: before the slip began to go out,
// failed with nothing sent, and nothing goes out later; once it began,
// unknown. Plain and confirmed prints alike.
TEST(HelperPrint, HungSpoolerPrintGetsATruthfulVerdict) {
  using Hang = test::HangingPrint::Hang;
  struct Case {
    Hang hang;
    bool confirmed;
    Outcome outcome;
    bool sent;
    std::string reason;
  };
  const std::string notSent = "printer \"Kasse\": nothing was sent (the spooler did not answer within 1 s)";
  const std::string mayHave =
      "printer \"Kasse\": the spooler stopped answering once the slip began going to it (no answer within 1 s): "
      "it may have printed";
  const Case cases[] = {
      {Hang::nowhere, false, Outcome::sent, true, ""},
      {Hang::nowhere, true, Outcome::printed, true, ""},
      {Hang::beforeTheSlip, false, Outcome::failed, false, notSent},
      {Hang::beforeTheSlip, true, Outcome::failed, false, notSent},
      {Hang::whileSending, false, Outcome::unknown, true, mayHave},
      {Hang::whileSending, true, Outcome::unknown, true, mayHave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.hang) * 2 + c.confirmed);
    test::HangingPrint spooler;
    spooler.hang = c.hang;
    SpoolerBound bound;
    bound.wait = 100ms;
    PrintOps ops = boundSpooler(printOps(), bound, spooler.prints());
    PrintResult r = c.confirmed ? ops.rawPrintConfirmed("Kasse", "slip", 0ms) : ops.rawPrint("Kasse", "slip");
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.reason, c.reason);
    spooler.letGo();
    ASSERT_TRUE(spooler.waitEnded(1));
    std::lock_guard<std::mutex> lock(spooler.mutex);
    if (c.hang == Hang::beforeTheSlip)
      EXPECT_TRUE(spooler.sent.empty());
    else
      EXPECT_EQ(spooler.sent, std::vector<std::string>{"slip"});
  }
}

// Hung prints count among the spooler calls left hanging: at the cap the
// next print is answered at once, not tried, and printer questions are too;
// once the hung ones end, printing goes on.
TEST(HelperPrint, HungSpoolerPrintsShareTheStuckCap) {
  test::HangingPrint spooler;
  spooler.hang = test::HangingPrint::Hang::beforeTheSlip;
  std::atomic<int> listed{0};
  PrintOps inner = printOps();
  inner.listPrinters = [&] {
    ++listed;
    return PrinterList{{"Kasse"}, std::nullopt};
  };
  SpoolerBound bound;
  bound.wait = 100ms;
  bound.maxStuck = 2;
  PrintOps ops = boundSpooler(inner, bound, spooler.prints());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ops.rawPrint("Kasse", "slip").outcome, Outcome::failed);
  EXPECT_EQ(spooler.count(&test::HangingPrint::asked), 2);
  PrintResult capped = ops.rawPrintConfirmed("Kasse", "slip", 1s);
  EXPECT_EQ(capped.outcome, Outcome::failed);
  EXPECT_FALSE(capped.sent);
  EXPECT_EQ(capped.reason, "printer \"Kasse\": nothing was sent (the spooler did not answer within 1 s)");
  EXPECT_EQ(ops.listPrinters().error, "could not list printers (the spooler did not answer within 1 s)");
  EXPECT_EQ(spooler.count(&test::HangingPrint::asked), 2);
  EXPECT_EQ(listed, 0);
  spooler.letGo();
  ASSERT_TRUE(spooler.waitEnded(2));
  EXPECT_TRUE(eventually([&] { return ops.rawPrint("Kasse", "next").outcome == Outcome::sent; }, 10s));
  std::lock_guard<std::mutex> lock(spooler.mutex);
  EXPECT_EQ(spooler.sent, std::vector<std::string>{"next"});
}

// Many pages printing at once on a spooler that hangs: only `maxRunning`
// prints run (each holding its thread and slip until the spooler lets go),
// the rest wait for a place within their wait and then fail with nothing
// sent; once the hung ones end, a print waiting for a place takes it.
TEST(HelperPrint, PagesPrintingTogetherOnAHungSpoolerLeaveAtMostTheRunningCap) {
  test::HangingPrint spooler;
  spooler.hang = test::HangingPrint::Hang::beforeTheSlip;
  SpoolerBound bound;
  bound.wait = 300ms;
  bound.maxStuck = 4;
  bound.maxRunning = 2;
  PrintOps ops = boundSpooler(printOps(), bound, spooler.prints());
  std::vector<PrintResult> results(8);
  std::vector<std::thread> pages;
  for (PrintResult& r : results) pages.emplace_back([&ops, &r] { r = ops.rawPrint("Kasse", "slip"); });
  for (std::thread& t : pages) t.join();
  EXPECT_EQ(spooler.count(&test::HangingPrint::asked), 2);
  for (const PrintResult& r : results) {
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_FALSE(r.sent);
  }
  // One place, and a print already waiting for it when it frees.
  bound.wait = 10s;
  bound.maxRunning = 1;
  test::HangingPrint second;
  second.hang = test::HangingPrint::Hang::beforeTheSlip;
  PrintOps one = boundSpooler(printOps(), bound, second.prints());
  PrintResult first, next;
  std::thread a([&] { first = one.rawPrint("Kasse", "a"); });
  ASSERT_TRUE(eventually([&] { return second.count(&test::HangingPrint::asked) == 1; }, 10s));
  std::thread b([&] { next = one.rawPrint("Kasse", "b"); });
  EXPECT_EQ(second.count(&test::HangingPrint::asked), 1);
  second.letGo();
  a.join();
  b.join();
  EXPECT_EQ(first.outcome, Outcome::sent);
  EXPECT_EQ(next.outcome, Outcome::sent);
  spooler.letGo();
  ASSERT_TRUE(spooler.waitEnded(2));
  std::lock_guard<std::mutex> lock(second.mutex);
  EXPECT_EQ(second.sent, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(spooler.sent.empty());
}

// A print given up just as it reaches its gate: whatever the order of the
// two, a page told that nothing was sent never has its slip go out later,
// and one told sent had it go out once. Prints reach their gate at
// staggered moments around a short wait, so both orders happen.
TEST(HelperPrint, AGiveUpRacingTheGateNeverMisstatesTheSlip) {
  constexpr int prints = 300;
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<std::string> sent;
  int ended = 0;
  SpoolerPrints spooler{[&](const std::string&, std::string_view data, const SendGate& mayStart) -> Error {
                          std::this_thread::sleep_for(std::chrono::microseconds(data.size() % 7 * 300));
                          const bool go = mayStart();
                          std::lock_guard<std::mutex> lock(mutex);
                          if (go) sent.emplace(data);
                          ++ended;
                          changed.notify_all();
                          if (!go) return std::string("not sent");
                          return std::nullopt;
                        },
                        {}};
  SpoolerBound bound;
  bound.wait = 1ms;
  bound.maxStuck = prints;  // none answered without a try: every print reaches its gate
  bound.maxRunning = prints;
  PrintOps ops = boundSpooler(printOps(), bound, spooler);
  std::vector<std::pair<std::string, PrintResult>> told;
  for (int i = 0; i < prints; ++i) {
    std::string slip = "slip" + std::string(std::size_t(i % 13), '.') + std::to_string(i);
    PrintResult r = ops.rawPrint("Kasse", slip);
    told.emplace_back(std::move(slip), std::move(r));
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return ended == prints; }));
  for (const auto& [slip, r] : told) {
    SCOPED_TRACE(slip);
    if (r.outcome == Outcome::failed) {
      EXPECT_FALSE(r.sent);
      EXPECT_EQ(sent.count(slip), 0u);
    } else if (r.outcome == Outcome::sent) {
      EXPECT_EQ(sent.count(slip), 1u);
    } else {
      EXPECT_EQ(r.outcome, Outcome::unknown);
      EXPECT_LE(sent.count(slip), 1u);
    }
  }
}

#ifndef _WIN32
// A print scheduler that takes connections and never answers: /ping and
// /status of the real print functions reply within the scheduler's limit
// and say what happened, and a printer that could not be looked up is not
// "not found".
TEST(HelperStatus, HungSchedulerIsAnsweredWithinItsBound) {
  test::TempDir dir("hung cups");
  const std::string path = dir.str() + "/cups.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // connects are taken, nothing is read or answered
  const char* before = std::getenv("CUPS_SERVER");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("CUPS_SERVER", path.c_str(), 1);
  {
    Service service(printOps());
    ASSERT_TRUE(service.listening());
    auto ping = httpCall(service.port(), httpRequest("GET", "/ping", page));
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(ping->body, "{\"app\":\"kelmor-print\",\"build\":\"" + std::string(productBuild()) +
                              "\",\"error\":\"could not list printers (the print scheduler did not answer)\","
                              "\"printers\":[],\"version\":\"1.0.0\"}\n");
    auto status = httpCall(service.port(), httpRequest("GET", "/status?printer=Kitchen", page));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 502);
    EXPECT_EQ(status->body,
              "{\"error\":\"printer \\\"Kitchen\\\" could not be looked up (the print scheduler did not answer)\"}\n");
    auto print = httpCall(service.port(), httpRequest("POST", "/print", page, R"({"printer":"Kitchen","b64":"QQ=="})"));
    ASSERT_TRUE(print);
    EXPECT_EQ(print->status, 502);
    EXPECT_EQ(print->body,
              "{\"error\":\"printer \\\"Kitchen\\\" could not be looked up (the print scheduler did not answer)\"}\n");
  }
  if (saved)
    ::setenv("CUPS_SERVER", saved->c_str(), 1);
  else
    ::unsetenv("CUPS_SERVER");
  ::close(listener);
}
#endif

#ifndef _WIN32
namespace {

// A print scheduler that answers every request at once, except that it takes
// Send-Document's slip and holds its answer back until it is destroyed.
class SchedulerHoldingDocuments {
 public:
  explicit SchedulerHoldingDocuments(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { acceptAll(); });
  }
  ~SchedulerHoldingDocuments() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  int documents() const { return documents_; }

 private:
  void acceptAll() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Bytes until `end` is among them, or nothing when the connection ends.
  static bool readUntil(int fd, std::string& in, std::string_view end) {
    char buf[4096];
    while (in.find(end) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, std::size_t(n));
    }
    return true;
  }

  static bool readAtLeast(int fd, std::string& in, std::size_t n) {
    char buf[4096];
    while (in.size() < n) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      in.append(buf, std::size_t(got));
    }
    return true;
  }

  void serve(int fd) {
    std::string in;
    for (;;) {
      if (!readUntil(fd, in, "\r\n\r\n")) return;
      const std::size_t headEnd = in.find("\r\n\r\n") + 4;
      std::string head = in.substr(0, headEnd);
      in.erase(0, headEnd);
      std::string lower = head;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.find("expect: 100-continue") != std::string::npos) {
        const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)::send(fd, cont.data(), cont.size(), MSG_NOSIGNAL);
      }
      std::string body;
      if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        for (;;) {
          if (!readUntil(fd, in, "\r\n")) return;
          std::size_t lineEnd = in.find("\r\n");
          std::size_t size = std::stoul(in.substr(0, lineEnd), nullptr, 16);
          in.erase(0, lineEnd + 2);
          if (!readAtLeast(fd, in, size + 2)) return;
          body += in.substr(0, size);
          in.erase(0, size + 2);
          if (size == 0) break;
        }
      } else {
        std::size_t at = lower.find("content-length:");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15));
        if (!readAtLeast(fd, in, length)) return;
        body = in.substr(0, length);
        in.erase(0, length);
      }
      if (body.size() < 8) return;
      const int operation = (std::uint8_t(body[2]) << 8) | std::uint8_t(body[3]);
      if (operation == 0x0006) {  // Send-Document: taken, never answered
        ++documents_;
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      std::string ipp("\x02\x00\x00\x00", 4);
      ipp += body.substr(4, 4);  // request-id
      auto attribute = [&](char tag, std::string_view name, std::string_view value) {
        ipp += tag;
        ipp += char(name.size() >> 8);
        ipp += char(name.size() & 0xff);
        ipp += name;
        ipp += char(value.size() >> 8);
        ipp += char(value.size() & 0xff);
        ipp += value;
      };
      ipp += '\x01';
      attribute('\x47', "attributes-charset", "utf-8");
      attribute('\x48', "attributes-natural-language", "en");
      ipp += operation == 0x0005 ? '\x02' : '\x04';  // job or printer attributes
      if (operation == 0x0005) {
        attribute('\x21', "job-id", std::string("\x00\x00\x00\x07", 4));
        attribute('\x23', "job-state", std::string("\x00\x00\x00\x03", 4));
      } else {
        attribute('\x42', "printer-name", "Kitchen");
        attribute('\x45', "printer-uri-supported", "ipp://localhost/printers/Kitchen");
        attribute('\x44', "uri-security-supported", "none");
        attribute('\x44', "uri-authentication-supported", "none");
        attribute('\x23', "printer-type", std::string("\x00\x00\x00\x04", 4));
        attribute('\x23', "printer-state", std::string("\x00\x00\x00\x03", 4));
        attribute('\x22', "printer-is-accepting-jobs", std::string("\x01", 1));
        attribute('\x44', "printer-state-reasons", "none");
      }
      ipp += '\x03';
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(ipp.size()) +
          "\r\n\r\n" + ipp;
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> documents_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

}  // namespace

// A scheduler that takes the slip and never says whether it has it: the
// status that finishing the document returns is Create-Job's, left over, so
// only the connection tells. Then the slip may have printed: never "ok", and
// "unknown" for a confirmed print.
TEST(HelperPrint, SchedulerSilentAfterTheSlipMayHavePrinted) {
  test::TempDir dir("silent cups");
  const std::string path = dir.str() + "/cups.sock";
  const char* before = std::getenv("CUPS_SERVER");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("CUPS_SERVER", path.c_str(), 1);
  {
    SchedulerHoldingDocuments scheduler(path);
    ASSERT_TRUE(scheduler.ok());
    const std::string mayHave =
        "printer \"Kitchen\": the print scheduler did not answer once the slip was sent to it: it may have printed";
    EXPECT_EQ(rawPrint("Kitchen", "slip"), mayHave);
    PrintResult r = rawPrintConfirmed("Kitchen", "slip", std::chrono::seconds(2));
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::unknown));
    EXPECT_EQ(r.reason, mayHave);
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(scheduler.documents(), 2);
  }
  if (saved)
    ::setenv("CUPS_SERVER", saved->c_str(), 1);
  else
    ::unsetenv("CUPS_SERVER");
}
#endif

// A target over the limit is answered 414 before any routing, and nothing of
// it comes back; one within the limit still gets its redirect.
TEST(HelperConnections, OverlongTargetGets414WithoutEcho) {
  FakeSpooler spooler;
  Service service(spooler.ops());
  ASSERT_TRUE(service.listening());
  auto over = httpCall(service.port(), httpRequest("GET", "//?" + std::string(maxRequestTarget, '&'), page));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 414);
  EXPECT_EQ(over->head.find('&'), std::string::npos);
  EXPECT_EQ(over->body, "414 URI Too Long");
  auto within = httpCall(service.port(), httpRequest("GET", "//ping?" + std::string(4000, '&'), page));
  ASSERT_TRUE(within);
  EXPECT_EQ(within->status, 301);
  EXPECT_EQ(within->header("Location"), "/ping?" + std::string(4000, '&'));
  // A head beyond the head limit is refused whole.
  auto huge = httpCall(service.port(), httpRequest("GET", "//?" + std::string(1 << 20, '&'), page));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 431);
}

// Several connections begin to wait at once while a new one is held for a
// place: it is served, and so is every one after it; none is dropped.
TEST(HelperConnections, PlacesFreedAtOnceDropNoHeldClient) {
  FakeSpooler spooler;
  HelperLimits limits;
  limits.maxConnections = 2;
  Service service(spooler.ops(), {}, limits);
  ASSERT_TRUE(service.listening());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<HttpClient>> busy;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
      busy.push_back(std::make_unique<HttpClient>("127.0.0.1", service.port()));
      ASSERT_TRUE(busy.back()->send("POST /print HTTP/1.1\r\nHost: x\r\nOrigin: " + page +
                                    "\r\nContent-Length: 14\r\n\r\n{\"b64\":"));
    }
    ASSERT_TRUE(eventually([&] { return service.server().idleConnections() == 0; }, 20s));
    std::vector<std::unique_ptr<HttpClient>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<HttpClient>("127.0.0.1", service.port()));
      ASSERT_TRUE(waiting.back()->send(httpRequest("OPTIONS", "/ping", page)));
    }
    // Both busy ones finish and wait for their next request together.
    for (auto& b : busy) ASSERT_TRUE(b->send("\"QQ==\"}"));
    for (auto& b : busy) {
      auto r = b->read(20s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 502);
    }
    for (auto& w : waiting) {
      auto r = w->read(20s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 204);
    }
    // Those that made room are on their way out.
    EXPECT_TRUE(eventually([&] { return service.server().openConnections() <= limits.maxConnections; }, 20s));
  }
}

TEST(HelperListen, TakenPortIsRefusedAtOnce) {
  HelperServer first;
  ASSERT_TRUE(first.listen(0));
  HelperServer second;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.listen(first.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(HelperListen, RunHelperReturnsFalseWhileThePortIsHeld) {
  HelperServer holder;
  if (!holder.listen(helperPort)) GTEST_SKIP() << "port 9188 is held by another program";
  test::TempDir home("helper home");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(runHelper(home.str()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A reply larger than the socket's send buffer: what is not sent at once goes
// out as the page reads, and a page that stops reading cannot hold up stop().
TEST(HelperReplies, LargeReplyArrivesWholeAndAStalledOneEndsAtStop) {
  const std::vector<std::string> names = manyPrinters();
  std::string printers;
  for (const auto& name : names) printers += (printers.empty() ? "\"" : ",\"") + name + "\"";
  PrintOps ops = printOps();
  ops.listPrinters = [names] { return PrinterList{names, std::nullopt}; };
  auto service = std::make_unique<Service>(ops);
  ASSERT_TRUE(service->listening());

  HttpClient stalled("127.0.0.1", service->port());
  ASSERT_TRUE(stalled.send(httpRequest("GET", "/ping", page)));
  HttpClient reader("127.0.0.1", service->port());
  ASSERT_TRUE(reader.send(httpRequest("GET", "/ping", page)));
  std::this_thread::sleep_for(200ms);  // the reply fills the send buffer first
  auto r = reader.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"app\":\"kelmor-print\",\"build\":\"" + std::string(productBuild()) + "\",\"printers\":[" +
                         printers + "],\"version\":\"1.0.0\"}\n");
  service.reset();  // returns although `stalled` never reads
}

TEST(HelperListen, ListensOnLoopbackOnly) {
  HelperServer s;
  ASSERT_TRUE(s.listen(0));
  // The port stays free on another loopback address, since only 127.0.0.1 is bound.
  EXPECT_TRUE(test::HttpClient("127.0.0.1", s.port()).connected());
  EXPECT_FALSE(test::HttpClient(test::privateLoopback(), s.port()).connected());
}

}  // namespace
}  // namespace kc
