// "job", "hold" and "keep" on /print, and /jobs, through the router: the
// replies pages read, over a keeper with fake printers and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "helper.h"
#include "http_text.h"
#include "install.h"
#include "support/testutil.h"

namespace kc {
namespace {

constexpr std::int64_t t0 = 1765843200000;  // 2025-12-16T00:00:00Z
const std::string page = "http://192.168.1.20:8080";

// One request through a router, its body read as the server would.
HelperResponse ask(const HelperHandler& handler, std::string method, std::string target, std::string body,
                   std::string origin = page) {
  HelperRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.origin = std::move(origin);
  auto rest = std::make_shared<std::string>(std::move(body));
  r.readBody = [rest](char* buf, std::size_t n) {
    n = std::min(n, rest->size());
    std::copy_n(rest->data(), n, buf);
    rest->erase(0, n);
    return n;
  };
  HelperResponse w;
  handler(w, r);
  return w;
}

struct Printers {
  bool ready = false;
  int sent = 0;
  // What a print to a ready printer comes to; printed when not set.
  std::optional<PrintResult> then;
  PrintResult print() {
    if (!ready) return {Outcome::failed, "out of paper", false};
    ++sent;
    return then.value_or(PrintResult{Outcome::printed, "", true});
  }
  PrinterStatus status() const {
    return {std::nullopt, ready ? Readiness::ready : Readiness::notReady, ready ? "" : "out of paper"};
  }
  PrintOps ops() {
    PrintOps o;
    o.listPrinters = [] { return PrinterList{{"Kitchen"}, {}}; };
    o.rawPrint = [this](const std::string&, std::string_view) {
      return plainResult(print().outcome == Outcome::failed ? Error("out of paper") : std::nullopt);
    };
    o.sendTCP = [this](std::string_view, std::int64_t, std::string_view) -> Error {
      return print().outcome == Outcome::failed ? Error("out of paper") : std::nullopt;
    };
    o.printerStatus = [this](const std::string& name) {
      PrinterStatus s = status();
      if (name != "Kitchen") s.error = "printer \"" + name + "\" not found on this computer (no such printer)";
      return s;
    };
    o.tcpStatus = [this](std::string_view, std::int64_t) { return status(); };
    o.rawPrintConfirmed = [this](const std::string&, std::string_view, std::chrono::milliseconds) { return print(); };
    o.sendTCPConfirmed = [this](std::string_view, std::int64_t, std::string_view, std::chrono::milliseconds) {
      return print();
    };
    // A plain network print that says whether anything went out.
    o.gated.sendTCP = [this](std::string_view, std::int64_t, std::string_view, const SendGate& go) {
      if (!ready) return PrintResult{Outcome::failed, "could not reach the printer at 192.168.1.50:9100", false};
      if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
      PrintResult r = print();
      return r.outcome == Outcome::printed ? PrintResult{Outcome::sent, {}, true} : r;
    };
    return o;
  }
};

struct Reply {
  int status;
  std::string body;
  std::string methods;  // Access-Control-Allow-Methods
};

class JobRoutes : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::int64_t now = t0;
  Printers printers;
  JobStore store{dir.str(), limits()};
  std::unique_ptr<JobKeeper> keeper;
  HelperHandler handler;

  static JobStoreLimits limits() {
    JobStoreLimits l;
    l.maxHeld = 3;
    return l;
  }
  void SetUp() override {
    ASSERT_FALSE(store.open(now));
    PrintOps ops = printers.ops();
    keeper = std::make_unique<JobKeeper>(
        store, keeperPrintOf(ops), [this] { return now; }, false);
    handler = helperHandler({}, ops, std::shared_ptr<JobKeeper>(keeper.get(), [](JobKeeper*) {}));
  }
  Reply call(std::string method, std::string target, std::string body = {}, std::string origin = page) {
    HelperResponse w = ask(handler, std::move(method), std::move(target), std::move(body), std::move(origin));
    std::string methods;
    for (auto& [k, v] : w.headers)
      if (k == "Access-Control-Allow-Methods") methods = v;
    return {w.status, w.body, methods};
  }
  Reply print(const std::string& body) { return call("POST", "/print", body); }
};

TEST_F(JobRoutes, AHeldSlipItsRepeatsItsRecordAndItsCancel) {
  const std::string hold = R"({"ip":"192.168.1.50","b64":"QQ==","job":"t-1","hold":true})";
  const std::string record =
      R"("attempts":1,"created":"2025-12-16T00:00:00.000Z","ip":"192.168.1.50","job":"t-1","port":9100,)"
      R"("reason":"out of paper",)";
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"held", "POST", "/print", hold, 202, R"({"job":"t-1","ok":true,"outcome":"held","reason":"out of paper"})"},
      {"asked again", "POST", "/print", hold, 202,
       R"({"attempts":1,"created":"2025-12-16T00:00:00.000Z","ip":"192.168.1.50","job":"t-1","ok":true,)"
       R"("outcome":"held","port":9100,"reason":"out of paper","repeat":true,"state":"held",)"
       R"("updated":"2025-12-16T00:00:00.000Z"})"},
      {"other bytes", "POST", "/print", R"({"ip":"192.168.1.50","b64":"QUI=","job":"t-1","hold":true})", 409,
       R"({"error":"job t-1 was asked before with another printer or other data"})"},
      {"other printer", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":"t-1"})", 409,
       R"({"error":"job t-1 was asked before with another printer or other data"})"},
      {"the same slip, not held", "POST", "/print", R"({"ip":"192.168.1.50","b64":"QQ==","job":"t-1"})", 409,
       R"({"error":"job t-1 was asked before with \"hold\""})"},
      {"the same slip, confirmed", "POST", "/print", R"({"ip":"192.168.1.50","b64":"QQ==","job":"t-1","confirm":true})",
       409, R"({"error":"job t-1 was asked before with \"hold\""})"},
      {"its record", "GET", "/jobs?job=t-1", "", 200,
       "{" + record + R"("state":"held","updated":"2025-12-16T00:00:00.000Z"})"},
      {"the list", "GET", "/jobs", "", 200,
       R"({"jobs":[{)" + record + R"("state":"held","updated":"2025-12-16T00:00:00.000Z"}]})"},
      {"unknown", "GET", "/jobs?job=t-2", "", 404, R"({"error":"no such job"})"},
      {"canceled", "DELETE", "/jobs?job=t-1", "", 200,
       R"({"attempts":1,"created":"2025-12-16T00:00:00.000Z","ip":"192.168.1.50","job":"t-1","port":9100,)"
       R"("reason":"canceled","state":"canceled","updated":"2025-12-16T00:00:00.000Z"})"},
      {"canceled again", "DELETE", "/jobs?job=t-1", "", 409,
       R"({"attempts":1,"created":"2025-12-16T00:00:00.000Z","error":"only a held job can be canceled",)"
       R"("ip":"192.168.1.50","job":"t-1","port":9100,"reason":"canceled","state":"canceled",)"
       R"("updated":"2025-12-16T00:00:00.000Z"})"},
      {"cancel unknown", "DELETE", "/jobs?job=nope", "", 404, R"({"error":"no such job"})"},
      {"repeat of a canceled job", "POST", "/print", hold, 502,
       R"({"attempts":1,"created":"2025-12-16T00:00:00.000Z","error":"canceled","ip":"192.168.1.50",)"
       R"("job":"t-1","outcome":"failed","port":9100,"reason":"canceled","repeat":true,"state":"canceled",)"
       R"("updated":"2025-12-16T00:00:00.000Z"})"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply + "\n") << c.what;
  }
  EXPECT_EQ(printers.sent, 0);
}

TEST_F(JobRoutes, WhatIsRefused) {
  struct Case {
    std::string what, method, target, body;
    int status;
    std::string reply;
  };
  const std::string bad = R"({"error":"bad request"})";
  const std::vector<Case> cases = {
      {"empty id", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":""})", 400, bad},
      {"space in id", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":"a b"})", 400, bad},
      {"long id", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":")" + std::string(65, 'a') + "\"}", 400,
       bad},
      {"id not a text", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":12})", 400, bad},
      {"hold not a flag", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","hold":1})", 400, bad},
      {"keep not a number", "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","keep":"1h"})", 400, bad},
      {"unknown printer", "POST", "/print", R"({"printer":"Kitchn","b64":"QQ==","hold":true})", 502,
       R"x({"error":"printer \"Kitchn\" not found on this computer (no such printer)"})x"},
      {"port out of range", "POST", "/print", R"({"ip":"192.168.1.50","port":9110,"b64":"QQ==","job":"a"})", 502,
       R"({"error":"port 9110: printers use 9100"})"},
      {"public address", "POST", "/print", R"({"ip":"8.8.8.8","b64":"QQ==","hold":true})", 502,
       R"({"error":"8.8.8.8 is not a local network address"})"},
      {"no printer", "POST", "/print", R"({"b64":"QQ==","hold":true})", 502, R"({"error":"choose a printer"})"},
      // Kept for a day, thousands of them: a name no spooler gives would
      // make each record as large as a request.
      {"printer name longer than any", "POST", "/print",
       R"({"printer":")" + std::string(100000, 'K') + R"(","b64":"QQ==","job":"a"})", 502,
       R"({"error":"no printer of this computer has so long a name"})"},
      {"bad id in the query", "GET", "/jobs?job=a%20b", "", 400, bad},
      {"cancel without id", "DELETE", "/jobs", "", 400, bad},
      {"post to jobs", "POST", "/jobs", "", 405, R"({"error":"GET or DELETE only"})"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply + "\n") << c.what;
  }
  EXPECT_TRUE(keeper->list().empty());
}

TEST_F(JobRoutes, TheGateAndThePreflightAllowDelete) {
  Reply pre = call("OPTIONS", "/jobs?job=a");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.methods, "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(call("GET", "/jobs", "", "http://evil.example").status, 403);
  EXPECT_EQ(call("DELETE", "/jobs?job=a", "", "").status, 403);
}

TEST_F(JobRoutes, AskedTwicePrintedOnceAndPastTheLimit507) {
  printers.ready = true;
  const std::string body = R"({"printer":"Kitchen","b64":"QQ==","job":"order-7","confirm":true})";
  Reply first = print(body);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"job":"order-7","ok":true,"outcome":"printed"})"
                        "\n");
  Reply again = print(body);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(R"("repeat":true)"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("state":"printed")"), std::string::npos) << again.body;
  EXPECT_EQ(printers.sent, 1);

  printers.ready = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(print(R"({"printer":"Kitchen","b64":"QQ==","hold":true})").status, 202);
  Reply full = print(R"({"printer":"Kitchen","b64":"QQ==","hold":true,"job":"x"})");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, R"({"error":"too many slips are held already"})"
                       "\n");
  EXPECT_FALSE(keeper->find("x"));
  // Plain prints still work.
  printers.ready = true;
  EXPECT_EQ(print(R"({"ip":"192.168.1.9","b64":"QQ=="})").status, 200);
}

// Every reply of a kept print says what became of the slip; a hold is
// confirmed whether or not the page said so.
TEST_F(JobRoutes, EveryKeptPrintSaysItsOutcome) {
  struct Case {
    const char* what;
    std::string body;
    bool ready;
    std::optional<PrintResult> then;
    int status;
    std::string reply;
  };
  const PrintResult halfway{Outcome::failed, "out of paper: the slip may not have printed in full", true};
  const std::vector<Case> cases = {
      {"held, printed",
       R"({"ip":"192.168.1.50","b64":"QQ==","job":"h-1","hold":true})",
       true,
       {},
       200,
       R"({"job":"h-1","ok":true,"outcome":"printed"})"},
      {"held, paper ran out halfway", R"({"ip":"192.168.1.50","b64":"QQ==","job":"h-2","hold":true})", true, halfway,
       502,
       R"({"error":"out of paper: the slip may not have printed in full","job":"h-2","outcome":"failed",)"
       R"("reason":"out of paper: the slip may not have printed in full","sent":true})"},
      {"held and confirmed, paper ran out halfway",
       R"({"ip":"192.168.1.50","b64":"QQ==","job":"h-3","hold":true,"confirm":true})", true, halfway, 502,
       R"({"error":"out of paper: the slip may not have printed in full","job":"h-3","outcome":"failed",)"
       R"("reason":"out of paper: the slip may not have printed in full","sent":true})"},
      {"plain, sent",
       R"({"ip":"192.168.1.50","b64":"QQ==","job":"p-1"})",
       true,
       {},
       200,
       R"({"job":"p-1","ok":true,"outcome":"sent"})"},
      {"plain, printer unreachable",
       R"({"ip":"192.168.1.50","b64":"QQ==","job":"p-2"})",
       false,
       {},
       502,
       R"({"error":"could not reach the printer at 192.168.1.50:9100","job":"p-2","outcome":"failed","sent":false})"},
  };
  for (const Case& c : cases) {
    printers.ready = c.ready;
    printers.then = c.then;
    Reply r = print(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.reply + "\n") << c.what;
  }
  // The unreachable one may be asked again: it prints now.
  printers.ready = true;
  printers.then.reset();
  Reply again = print(R"({"ip":"192.168.1.50","b64":"QQ==","job":"p-2"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"job":"p-2","ok":true,"outcome":"sent"})"
                        "\n");
}

TEST(JobRoutesWithoutAStore, JobsAreRefusedAndNoneListed) {
  Printers printers;
  HelperHandler handler = helperHandler({}, printers.ops());
  HelperRequest r;
  r.method = "POST";
  r.target = "/print";
  r.origin = page;
  std::string body = R"({"printer":"Kitchen","b64":"QQ==","job":"a"})";
  r.readBody = [&body](char* buf, std::size_t n) {
    n = std::min(n, body.size());
    std::copy_n(body.data(), n, buf);
    body.erase(0, n);
    return n;
  };
  HelperResponse w;
  handler(w, r);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(printers.sent, 0);
  r.method = "GET";
  r.target = "/jobs";
  HelperResponse list;
  handler(list, r);
  EXPECT_EQ(list.body, "{\"jobs\":[]}\n");
}

// One process keeps the store. A helper that finds it kept (a leaving one
// still answering its last requests) takes it over once it is let go, and
// sees what the other one held; a request that needs it waits for that.
TEST(KeptJobsOneKeeper, TheStoreIsTakenOverOnceLetGo) {
  test::TempDir dir("kc-keeper");
  const std::string home = dir.str();
  test::setEnv("XDG_DATA_HOME", home.c_str());
  test::setEnv("LOCALAPPDATA", home.c_str());
  // A queue that no computer has, not ready as the leaving helper sees it:
  // the one taking over finds no such printer and prints nothing anywhere.
  Printers printers;
  PrintOps ops = printers.ops();
  ops.printerStatus = [](const std::string&) { return PrinterStatus{std::nullopt, Readiness::notReady, "offline"}; };
  auto first = keepJobs(jobsFolder(), ops, {});
  ASSERT_TRUE(first);
  EXPECT_FALSE(keepJobs(jobsFolder(), ops, {})) << "a second keeper of a kept store";
  {
    HelperHandler leaving = helperHandler({}, ops, first);
    EXPECT_EQ(
        ask(leaving, "POST", "/print", R"({"printer":"kc-no-such-queue","b64":"QQ==","job":"k-1","hold":true})").status,
        202);
  }
  HelperHandler taking = helperService(home);
  std::thread letGo([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
  });
  HelperResponse found = ask(taking, "GET", "/jobs?job=k-1", "");
  letGo.join();
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find(R"("state":"held")"), std::string::npos) << found.body;
  test::setEnv("XDG_DATA_HOME", nullptr);
  test::setEnv("LOCALAPPDATA", nullptr);
}

// While the leaving helper still keeps the store, /jobs says so (never "no
// such job" or an empty list), and a print that needs the store waits for it
// rather than being refused.
TEST(KeptJobsOneKeeper, WhileAnotherHelperKeepsThemJobsSayWhyAndAPrintWaits) {
  test::TempDir dir("kc-keeper");
  const std::string home = dir.str();
  test::setEnv("XDG_DATA_HOME", home.c_str());
  test::setEnv("LOCALAPPDATA", home.c_str());
  Printers printers;
  PrintOps ops = printers.ops();
  ops.printerStatus = [](const std::string&) { return PrinterStatus{std::nullopt, Readiness::notReady, "offline"}; };
  auto first = keepJobs(jobsFolder(), ops, {});
  ASSERT_TRUE(first);
  {
    HelperHandler leaving = helperHandler({}, ops, first);
    EXPECT_EQ(
        ask(leaving, "POST", "/print", R"({"printer":"kc-no-such-queue","b64":"QQ==","job":"k-1","hold":true})").status,
        202);
  }
  HelperHandler taking = helperService(home);
  const std::string busy =
      R"({"error":"another print helper is still handing over the kept print jobs; ask again in a few seconds"})"
      "\n";
  for (auto [method, target] : {std::pair{"GET", "/jobs"}, {"GET", "/jobs?job=k-1"}, {"DELETE", "/jobs?job=k-1"}}) {
    HelperResponse w = ask(taking, method, target, "");
    EXPECT_EQ(w.status, 503) << method << " " << target;
    EXPECT_EQ(w.body, busy) << method << " " << target;
  }
  // A kept print asked now waits for the store: here to a printer that
  // cannot be reached, which it then reports.
  HelperResponse printed;
  std::thread asking(
      [&] { printed = ask(taking, "POST", "/print", R"({"ip":"127.77.27.1","port":9109,"b64":"QQ==","job":"k-2"})"); });
  first.reset();
  asking.join();
  EXPECT_EQ(printed.status, 502) << printed.body;
  EXPECT_NE(printed.body.find("could not reach the printer"), std::string::npos) << printed.body;
  EXPECT_NE(printed.body.find(R"("sent":false)"), std::string::npos) << printed.body;
  HelperResponse held = ask(taking, "GET", "/jobs?job=k-1", "");
  EXPECT_EQ(held.status, 200) << held.body;
  EXPECT_NE(held.body.find(R"("state":"held")"), std::string::npos) << held.body;
  test::setEnv("XDG_DATA_HOME", nullptr);
  test::setEnv("LOCALAPPDATA", nullptr);
}

// While the store is handed over, only so many requests wait for it: each
// holds one of the server's 64 places for as long as it waits, and without a
// bound pages asking kept prints at once would leave none for /ping and
// plain prints. One past the bound is told so at once; those that waited go
// on once the store is free.
TEST(KeptJobsOneKeeper, OnlySixteenRequestsWaitForTheStore) {
  struct Case {
    const char* what;
    std::string body;
  };
  // To an address where nothing listens: refused, nothing sent.
  for (const Case& c : {Case{"prints", R"({"ip":"127.77.27.1","port":9109,"b64":"QQ==","job":"w-ID"})"},
                        Case{"holds", R"({"ip":"127.77.27.1","port":9109,"b64":"QQ==","hold":true})"}}) {
    test::TempDir dir("kc-keeper");
    const std::string home = dir.str();
    test::setEnv("XDG_DATA_HOME", home.c_str());
    test::setEnv("LOCALAPPDATA", home.c_str());
    Printers printers;
    auto first = keepJobs(jobsFolder(), printers.ops(), {});
    ASSERT_TRUE(first);
    HelperHandler taking = helperService(home);
    constexpr int asking = 17;
    std::mutex m;
    std::condition_variable answered;
    std::vector<HelperResponse> replies;
    std::vector<std::thread> threads;
    for (int i = 0; i < asking; ++i)
      threads.emplace_back([&, i] {
        std::string body = c.body;
        if (auto at = body.find("ID"); at != std::string::npos) body.replace(at, 2, std::to_string(i));
        HelperResponse w = ask(taking, "POST", "/print", body);
        std::lock_guard l(m);
        replies.push_back(std::move(w));
        answered.notify_all();
      });
    {
      // The others wait until the store is let go: only the one past the
      // bound is answered before.
      std::unique_lock l(m);
      answered.wait(l, [&] { return !replies.empty(); });
      EXPECT_EQ(replies.front().status, 503) << c.what;
      EXPECT_NE(replies.front().body.find("many prints wait for them already"), std::string::npos)
          << c.what << ": " << replies.front().body;
    }
    first.reset();
    for (std::thread& t : threads) t.join();
    const auto refused =
        std::count_if(replies.begin(), replies.end(), [](const HelperResponse& w) { return w.status == 503; });
    EXPECT_EQ(refused, 1) << c.what;
    test::setEnv("XDG_DATA_HOME", nullptr);
    test::setEnv("LOCALAPPDATA", nullptr);
  }
}

// A helper asked to leave while it still waits for the store (three builds
// taking over one after the other) no longer waits: what waits is told so
// at once, and the store is left to the newer helper.
TEST(KeptJobsOneKeeper, AHelperAskedToLeaveNoLongerWaitsForTheStore) {
  test::TempDir dir("kc-keeper");
  const std::string home = dir.str();
  test::setEnv("XDG_DATA_HOME", home.c_str());
  test::setEnv("LOCALAPPDATA", home.c_str());
  Printers printers;
  auto first = keepJobs(jobsFolder(), printers.ops(), {});
  ASSERT_TRUE(first);
  std::function<void()> leave;
  HelperHandler middle = helperService(home, &leave);
  ASSERT_TRUE(leave);
  HelperResponse waited;
  std::thread asking(
      [&] { waited = ask(middle, "POST", "/print", R"({"ip":"127.77.27.1","port":9109,"b64":"QQ==","job":"m-1"})"); });
  leave();
  asking.join();
  EXPECT_EQ(waited.status, 503) << waited.body;
  EXPECT_NE(waited.body.find("leaving for a newer one"), std::string::npos) << waited.body;
  first.reset();
  EXPECT_TRUE(keepJobs(jobsFolder(), printers.ops(), {})) << "the store is left to the newer helper";
  test::setEnv("XDG_DATA_HOME", nullptr);
  test::setEnv("LOCALAPPDATA", nullptr);
}

// A hold file that cannot be opened is no other helper: said so at once, in
// the log and in the replies.
TEST(KeptJobsOneKeeper, AHoldFileThatCannotBeOpenedIsSaidToBeSo) {
  test::TempDir dir("kc-keeper");
  const std::string home = dir.str();
  test::setEnv("XDG_DATA_HOME", home.c_str());
  test::setEnv("LOCALAPPDATA", home.c_str());
  ASSERT_FALSE(makeDirs(jobsFolder() + ".lock"));  // a folder where the hold file goes
  ASSERT_FALSE(makeDirs(logsFolder(home)));
  HelperHandler handler = helperService(home);
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  };
  for (const Case& c : {Case{"POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":"a"})"},
                        Case{"POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","hold":true})"},
                        Case{"GET", "/jobs", ""}, Case{"DELETE", "/jobs?job=a", ""}}) {
    HelperResponse w = ask(handler, c.method, c.target, c.body);
    EXPECT_EQ(w.status, 503) << c.method << " " << c.body;
    EXPECT_NE(w.body.find("print jobs cannot be kept on this computer: could not open"), std::string::npos) << w.body;
  }
  const std::string log = test::readText(test::fromUtf8(launcherLog(home)));
  EXPECT_NE(log.find("print jobs are not kept: could not open"), std::string::npos) << log;
  EXPECT_EQ(log.find("another helper"), std::string::npos) << log;
  test::setEnv("XDG_DATA_HOME", nullptr);
  test::setEnv("LOCALAPPDATA", nullptr);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A helper that starts while another keeps the store, on a PC that has no
// thread to spare for waiting on it, serves on without kept jobs.
TEST(KeptJobsOneKeeperDeathTest, NoThreadToWaitForTheStoreEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir("kc-keeper");
  const std::string home = dir.str();
  auto run = [&] {
    test::setEnv("XDG_DATA_HOME", home.c_str());
    test::setEnv("LOCALAPPDATA", home.c_str());
    Printers printers;
    auto first = keepJobs(jobsFolder(), printers.ops(), {});
    if (!first) std::_Exit(2);
    // Room for this process as it is and a little more, not for a thread's stack.
    if (!test::tightenAddressSpace(2 << 20)) std::_Exit(3);
    HelperHandler taking = helperService(home);
    test::looseAddressSpace();
    HelperResponse w = ask(taking, "POST", "/print", R"({"printer":"Kitchen","b64":"QQ==","job":"k-1","hold":true})");
    std::_Exit(w.status == 503 ? 0 : 4);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
#endif

// Every status the helper sends has its own reason phrase.
TEST(HelperReplyHeads, EveryStatusHasItsReasonPhrase) {
  const std::pair<int, const char*> statuses[] = {{200, "OK"},
                                                  {202, "Accepted"},
                                                  {204, "No Content"},
                                                  {301, "Moved Permanently"},
                                                  {400, "Bad Request"},
                                                  {403, "Forbidden"},
                                                  {404, "Not Found"},
                                                  {405, "Method Not Allowed"},
                                                  {409, "Conflict"},
                                                  {414, "URI Too Long"},
                                                  {431, "Request Header Fields Too Large"},
                                                  {500, "Internal Server Error"},
                                                  {502, "Bad Gateway"},
                                                  {503, "Service Unavailable"},
                                                  {507, "Insufficient Storage"}};
  for (auto [status, phrase] : statuses) {
    HelperResponse r;
    r.status = status;
    const std::string head = httpd::replyHead(r, false);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n")) << head;
  }
}

}  // namespace
}  // namespace kc
