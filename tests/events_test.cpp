// The printer watcher, the pages' event streams and their bounds: the rules
// with fake printers and clocks, and /events through the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "events.h"
#include "helper.h"
#include "support/httpclient.h"
#include "support/testutil.h"

namespace kc {
namespace {

using namespace std::chrono_literals;

const std::string page = "http://192.168.1.20:8080";

// Polls `cond` until it holds; false when the limit passed first.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Printers whose answers the test sets, and who asks them how often.
struct FakePrinters {
  std::mutex m;
  std::map<std::string, PrinterStatus> answers;  // by label
  std::map<std::string, int> asked;
  // While set, a question waits until the test lets it go.
  bool hold = false;
  int out = 0, most = 0;  // questions out now, at most at once
  std::condition_variable cv;

  PrinterStatus answer(const std::string& label) {
    std::unique_lock l(m);
    ++asked[label];
    most = std::max(most, ++out);
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    --out;
    auto it = answers.find(label);
    return it == answers.end() ? PrinterStatus{std::nullopt, Readiness::ready, {}} : it->second;
  }
  WatchAsk ask() {
    return {[this](const std::string& p) { return answer(p); },
            [this](std::string_view ip, std::int64_t port) {
              return answer(std::string(ip) + ":" + std::to_string(port));
            }};
  }
  int count(const std::string& label) {
    std::lock_guard l(m);
    return asked[label];
  }
  void set(const std::string& label, Readiness r, std::string reason = {}) {
    std::lock_guard l(m);
    answers[label] = {std::nullopt, r, std::move(reason)};
  }
};

PrinterKey named(std::string n) { return {std::move(n), {}, 0}; }
PrinterKey net(std::string ip, std::int64_t port) { return {{}, std::move(ip), port}; }

JobRecord held(std::string id, std::string printer, std::int64_t created) {
  JobRecord r;
  r.Job = std::move(id);
  r.Printer = std::move(printer);
  r.State = JobState::held;
  r.Held = true;
  r.Created = r.Updated = created;
  return r;
}

// --- The watch rules ---------------------------------------------------------

struct WatchFixture {
  FakePrinters printers;
  std::int64_t now = 1000;
  std::vector<PrinterState> told;
  PrinterWatch watch{printers.ask(), [this](const PrinterState& s) { told.push_back(s); }, false,
                     [this] { return now; }};
};

TEST(PrinterWatch, AskedEvery3sAndASilentOneEvery10s) {
  WatchFixture f;
  f.printers.answers["Bar"] = {std::nullopt, Readiness::unknown, "the printer did not answer"};
  f.printers.answers["10.0.0.9:9100"] = {"10.0.0.9:9100: could not reach the printer", Readiness::unknown, {}};
  ASSERT_TRUE(f.watch.watch({named("Kitchen"), named("Bar"), net("10.0.0.9", 9100)}));
  struct Case {
    std::int64_t at;
    int kitchen, bar, unreachable;
  };
  // Asked at once, then on their schedules.
  const Case cases[] = {{1000, 1, 1, 1},  {3999, 1, 1, 1},  {4000, 2, 1, 1},  {7000, 3, 1, 1},
                        {10999, 4, 1, 1}, {11000, 4, 2, 2}, {13000, 5, 2, 2}, {21000, 7, 3, 3}};
  for (const Case& c : cases) {
    // Rounds as a thread would make them, up to the moment.
    while (f.now < c.at) {
      f.now = std::min(c.at, f.watch.step());
      if (f.now < c.at) continue;
    }
    f.watch.step();
    EXPECT_EQ(f.printers.count("Kitchen"), c.kitchen) << c.at;
    EXPECT_EQ(f.printers.count("Bar"), c.bar) << c.at;
    EXPECT_EQ(f.printers.count("10.0.0.9:9100"), c.unreachable) << c.at;
  }
  // The reason of an unreachable printer is printing's message.
  auto states = f.watch.states();
  ASSERT_EQ(states.size(), 3u);
  auto unreachable = std::find_if(states.begin(), states.end(),
                                  [](const PrinterState& st) { return st.key == net("10.0.0.9", 9100); });
  ASSERT_NE(unreachable, states.end());
  EXPECT_EQ(unreachable->state, Readiness::unknown);
  EXPECT_EQ(unreachable->reason, "10.0.0.9:9100: could not reach the printer");
}

TEST(PrinterWatch, TheKeepersAnswersAndPrintsCount) {
  WatchFixture f;
  KeeperPrint confirmed;
  confirmed.rawPrintConfirmed = [](const std::string&, std::string_view, std::chrono::milliseconds, const SendGate&) {
    return PrintResult{Outcome::printed, {}, true};
  };
  KeeperPrint shared = f.watch.share(confirmed);
  ASSERT_TRUE(f.watch.watch({named("Kitchen")}));
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 1);
  // The keeper asks before printing: that answer is the watcher's too.
  f.now = 3500;
  f.printers.set("Kitchen", Readiness::notReady, "out of paper");
  EXPECT_EQ(shared.printerStatus("Kitchen").state, Readiness::notReady);
  EXPECT_EQ(f.printers.count("Kitchen"), 2);
  ASSERT_FALSE(f.told.empty());
  EXPECT_EQ(f.told.back().state, Readiness::notReady);
  f.now = 4000;  // the watcher's own round would have been due: not asked twice
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 2);
  // A print that says it printed: the printer is ready, without a question.
  f.now = 6600;
  EXPECT_EQ(shared.rawPrintConfirmed("Kitchen", "x", 1s, {}).outcome, Outcome::printed);
  EXPECT_EQ(f.told.back().state, Readiness::ready);
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 2);
}

TEST(PrinterWatch, NeverWhileItPrints) {
  WatchFixture f;
  std::mutex m;
  std::condition_variable cv;
  bool printing = false, done = false;
  KeeperPrint plain;
  plain.rawPrint = [&](const std::string&, std::string_view, const SendGate&) {
    std::unique_lock l(m);
    printing = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
    return PrintResult{Outcome::sent, {}, true};
  };
  KeeperPrint shared = f.watch.share(plain);
  ASSERT_TRUE(f.watch.watch({named("Kitchen")}));
  std::thread print([&] { (void)shared.rawPrint("Kitchen", "x", {}); });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return printing; });
  }
  for (f.now = 1000; f.now < 20000; f.now += 1000) f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 0);
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  print.join();
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 1);
}

TEST(PrinterWatch, NeverTwoQuestionsAtOnce) {
  FakePrinters printers;
  PrinterWatch watch(printers.ask(), {}, false);
  KeeperPrint shared = watch.share({});
  ASSERT_TRUE(watch.watch({named("Kitchen")}));
  printers.hold = true;
  std::thread round([&] { watch.step(); });
  {
    std::unique_lock l(printers.m);
    printers.cv.wait(l, [&] { return printers.out == 1; });
  }
  // The keeper asks while the watcher's question is out: it waits for that
  // answer and takes it.
  std::atomic<bool> answered{false};
  std::thread keeper([&] {
    EXPECT_EQ(shared.printerStatus("Kitchen").state, Readiness::notReady);
    answered = true;
  });
  {
    std::lock_guard l(printers.m);
    printers.answers["Kitchen"] = {std::nullopt, Readiness::notReady, "out of paper"};
    printers.hold = false;
  }
  printers.cv.notify_all();
  round.join();
  keeper.join();
  EXPECT_TRUE(answered);
  // Whether the keeper came while the question was out or just after, the
  // printer never had two at once.
  EXPECT_EQ(printers.most, 1);
}

// Printers that hang for as long as the test likes, beside one that answers.
struct HangingPrinters {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::map<std::string, int> out;  // questions out, by label
  int most = 0, outNow = 0, twice = 0;
  PrinterStatus answer(const std::string& label) {
    std::unique_lock l(m);
    if (++out[label] > 1) ++twice;
    most = std::max(most, ++outNow);
    if (label != "Kitchen") cv.wait(l, [&] { return release; });
    --out[label];
    --outNow;
    if (label == "Kitchen") return {std::nullopt, Readiness::notReady, "out of paper"};
    return {std::nullopt, Readiness::unknown, "the printer did not answer"};
  }
  void letGo() {
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(PrinterWatch, PrintersThatHangNeverHoldUpOneThatAnswers) {
  HangingPrinters printers;
  std::mutex m;
  std::condition_variable cv;
  bool kitchenNotReady = false, heardWhileTheyHung = false;
  std::vector<PrinterKey> keys;
  // Named so that they come before Kitchen in every round.
  for (int i = 0; i < 15; ++i) keys.push_back(named("Bar " + std::to_string(10 + i)));
  keys.push_back(named("Kitchen"));
  {
    PrinterWatch watch(
        {[&](const std::string& p) { return printers.answer(p); }, {}},
        [&](const PrinterState& s) {
          if (s.key == named("Kitchen") && s.state == Readiness::notReady) {
            std::lock_guard l(m);
            kitchenNotReady = true;
            cv.notify_all();
          }
        },
        true);
    ASSERT_TRUE(watch.watch(keys));
    {
      // Waits on the answer itself (the limit only keeps a broken build
      // from hanging): while the others hang, Kitchen is heard.
      std::unique_lock l(m);
      cv.wait_for(l, 30s, [&] { return kitchenNotReady; });
      heardWhileTheyHung = kitchenNotReady;
    }
    printers.letGo();
  }
  EXPECT_TRUE(heardWhileTheyHung);
  EXPECT_LE(printers.most, int(maxWatched));  // a bounded pool
  EXPECT_EQ(printers.twice, 0);               // never two questions at once to one printer
}

TEST(PrinterWatch, APrintWaitsForTheQuestionThatIsOut) {
  FakePrinters printers;
  PrinterWatch watch(printers.ask(), {}, false);
  std::atomic<bool> printed{false};
  std::atomic<int> overlap{0};
  KeeperPrint plain;
  plain.rawPrint = [&](const std::string&, std::string_view, const SendGate&) {
    {
      std::lock_guard l(printers.m);
      overlap += printers.out;
    }
    printed = true;
    return PrintResult{Outcome::sent, {}, true};
  };
  KeeperPrint shared = watch.share(plain);
  ASSERT_TRUE(watch.watch({named("Kitchen")}));
  printers.hold = true;
  std::thread round([&] { watch.step(); });
  {
    std::unique_lock l(printers.m);
    printers.cv.wait(l, [&] { return printers.out == 1; });
  }
  std::thread print([&] { (void)shared.rawPrint("Kitchen", "x", {}); });
  // Had the print not waited, it would be on its way by now.
  EXPECT_FALSE(eventually([&] { return printed.load(); }, 300ms));
  {
    std::lock_guard l(printers.m);
    printers.hold = false;
  }
  printers.cv.notify_all();
  round.join();
  print.join();
  EXPECT_TRUE(printed);
  EXPECT_EQ(overlap, 0);
}

TEST(PrinterWatch, AStreamThatReconnectsAgainAndAgainNeverAsksSooner) {
  WatchFixture f;
  f.printers.set("Kitchen", Readiness::notReady, "out of paper");
  ASSERT_TRUE(f.watch.watch({named("Kitchen")}));
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 1);
  // A page that goes and comes back a thousand times within the round.
  for (int i = 0; i < 1000; ++i) {
    f.watch.unwatch({named("Kitchen")});
    ASSERT_TRUE(f.watch.watch({named("Kitchen")}));
    f.watch.step();
  }
  EXPECT_EQ(f.printers.count("Kitchen"), 1);
  // It is told the last answer, not "unknown".
  ASSERT_FALSE(f.told.empty());
  EXPECT_EQ(f.told.back().state, Readiness::notReady);
  EXPECT_EQ(f.told.back().reason, "out of paper");
  // Its round comes as ever.
  f.now += watchEvery;
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 2);
  // Let go for longer than its round: asked at once when watched again.
  f.watch.unwatch({named("Kitchen")});
  f.now += watchEvery;
  ASSERT_TRUE(f.watch.watch({named("Kitchen")}));
  f.watch.step();
  EXPECT_EQ(f.printers.count("Kitchen"), 3);
}

TEST(PrinterWatch, AtMost16PrintersAndHeldSlipsCount) {
  WatchFixture f;
  std::vector<PrinterKey> sixteen;
  for (int i = 0; i < 15; ++i) sixteen.push_back(net("192.168.1." + std::to_string(i + 1), 9100));
  f.watch.job(held("a", "Kitchen", 5000));
  f.watch.job(held("b", "Kitchen", 4000));
  auto states = f.watch.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].held, 2);
  EXPECT_EQ(states[0].oldest, 4000);
  EXPECT_TRUE(f.watch.watch(sixteen));                      // 15 + Kitchen
  EXPECT_FALSE(f.watch.watch({net("192.168.2.1", 9100)}));  // the 17th
  EXPECT_TRUE(f.watch.watch({net("192.168.1.1", 9100)}));   // one already watched
  // The held slips print: Kitchen is let go, and there is room again.
  JobRecord a = held("a", "Kitchen", 5000), b = held("b", "Kitchen", 4000);
  a.State = JobState::printed;
  b.State = JobState::expired;
  f.watch.job(a);
  f.watch.job(b);
  EXPECT_EQ(f.told.back().held, 0);
  EXPECT_FALSE(f.told.back().watched);
  EXPECT_TRUE(f.watch.watch({net("192.168.2.1", 9100)}));
}

// --- Streams -----------------------------------------------------------------

struct HubFixture {
  FakePrinters printers;
  std::shared_ptr<EventHub> hub;
  explicit HubFixture(std::size_t backlog = streamBacklog) {
    EventHub::Options o;
    o.ask = printers.ask();
    o.watcherThread = false;
    o.backlog = backlog;
    hub = std::make_shared<EventHub>(std::move(o));
  }
};

std::string taken(ReplyStream& s) {
  std::string t;
  EXPECT_TRUE(s.take(t));
  return t;
}

TEST(EventStreams, BeginWithTheWholeStateThenEachChange) {
  HubFixture f;
  f.hub->job(held("j1", "Kitchen", 1765843200000));
  f.hub->watch().job(held("j1", "Kitchen", 1765843200000));
  std::string refused;
  auto s = f.hub->open({named("Bar"), net("192.168.1.50", 9100)}, refused);
  ASSERT_TRUE(s) << refused;
  // Members in the order of their keys, as every reply of the helper;
  // printers in the watcher's order.
  EXPECT_EQ(taken(*s),
            "retry: 2000\n\n"
            "event: printer\ndata: {\"held\":0,\"ip\":\"192.168.1.50\",\"oldest\":null,\"port\":9100,"
            "\"reason\":\"\",\"state\":\"unknown\"}\n\n"
            "event: printer\ndata: {\"held\":0,\"oldest\":null,\"printer\":\"Bar\",\"reason\":\"\","
            "\"state\":\"unknown\"}\n\n"
            "event: printer\ndata: {\"held\":1,\"oldest\":\"2025-12-16T00:00:00.000Z\",\"printer\":\"Kitchen\","
            "\"reason\":\"\",\"state\":\"unknown\"}\n\n"
            "event: job\ndata: {\"attempts\":0,\"created\":\"2025-12-16T00:00:00.000Z\",\"job\":\"j1\","
            "\"printer\":\"Kitchen\",\"state\":\"held\",\"updated\":\"2025-12-16T00:00:00.000Z\"}\n\n");
  // Its first answers, then a job's end, each as it comes.
  f.printers.set("Bar", Readiness::notReady, "out of paper");
  f.hub->watch().step();
  std::string t = taken(*s);
  EXPECT_NE(t.find("event: printer\ndata: {\"held\":0,\"oldest\":null,\"printer\":\"Bar\",\"reason\":\"out of "
                   "paper\",\"state\":\"not-ready\"}\n\n"),
            std::string::npos)
      << t;
  JobRecord done = held("j1", "Kitchen", 1765843200000);
  done.State = JobState::printed;
  done.Attempts = 1;
  f.hub->job(done);
  f.hub->watch().job(done);
  t = taken(*s);
  EXPECT_TRUE(t.starts_with("event: job\ndata: {\"attempts\":1,")) << t;
  EXPECT_NE(t.find("\"job\":\"j1\",\"printer\":\"Kitchen\",\"state\":\"printed\""), std::string::npos) << t;
  // Then its printer, with no slip held any longer.
  EXPECT_NE(t.find("event: printer\ndata: {\"held\":0,\"oldest\":null,\"printer\":\"Kitchen\""), std::string::npos)
      << t;
  // A page that connects now hears nothing of the ended job.
  auto later = f.hub->open({}, refused);
  ASSERT_TRUE(later);
  t = taken(*later);
  EXPECT_EQ(t.find("event: job"), std::string::npos) << t;
  s->end();
  later->end();
}

TEST(EventStreams, At16StreamsTheNextIsRefusedAndAnEndedOneMakesRoom) {
  HubFixture f;
  std::vector<std::shared_ptr<ReplyStream>> open;
  std::string refused;
  for (std::size_t i = 0; i < maxStreams; ++i) {
    open.push_back(f.hub->open({named("Kitchen")}, refused));
    ASSERT_TRUE(open.back());
  }
  EXPECT_FALSE(f.hub->open({named("Kitchen")}, refused));
  EXPECT_EQ(refused, "too many pages follow the printers of this computer");
  open.front()->end();
  EXPECT_TRUE(f.hub->open({named("Kitchen")}, refused));
}

TEST(EventStreams, APageThatDoesNotReadIsLetGoAtItsBacklog) {
  HubFixture f(4096);
  std::string refused;
  auto s = f.hub->open({}, refused);
  ASSERT_TRUE(s);
  std::atomic<int> ends{0};
  s->attach([&](bool end) { ends += end; });
  (void)taken(*s);  // the whole state is being written
  JobRecord r = held("j", "Kitchen", 1765843200000);
  int events = 0;
  for (; events < 1000 && ends == 0; ++events) f.hub->job(r);
  EXPECT_EQ(ends, 1);
  // About 4 KiB of events waited, never more.
  EXPECT_LT(std::size_t(events) * eventText("job", jobValue(r)).size(), 4096u + 400);
  std::string t;
  EXPECT_FALSE(s->take(t));
  s->end();
  EXPECT_EQ(f.hub->streams(), 0u);
}

TEST(EventStreams, TheWholeStateFitsTheBacklogWhateverWaits) {
  HubFixture f;
  // Many held slips of a printer with a long name: far more than a backlog.
  const std::string longName(2000, 'K');
  for (int i = 0; i < 100; ++i) {
    JobRecord r = held("j" + std::to_string(1000 + i), longName, 1765843200000 + (i == 50 ? -1 : i + 1));
    f.hub->job(r);
    f.hub->watch().job(r);
  }
  std::string refused;
  auto s = f.hub->open({named("Bar")}, refused);
  ASSERT_TRUE(s) << refused;
  const std::string first = taken(*s);
  EXPECT_LE(first.size(), streamBacklog);
  EXPECT_EQ(first.rfind("retry: 2000\n\n", 0), 0u);
  // The page's own printer, the other printer and the oldest slip are in it.
  EXPECT_NE(first.find("\"printer\":\"Bar\""), std::string::npos);
  EXPECT_NE(first.find("\"held\":100"), std::string::npos);
  EXPECT_NE(first.find("\"job\":\"j1050\""), std::string::npos);
  EXPECT_EQ(first.find("\"job\":\"j1099\""), std::string::npos);  // the newest did not fit
  // A page that read it (the connection takes again once it is written)
  // goes on hearing what changes.
  EXPECT_EQ(taken(*s), "");
  JobRecord r = held("j1099", longName, 1765843200100);
  r.State = JobState::printed;
  f.hub->job(r);
  std::string t;
  ASSERT_TRUE(s->take(t));
  EXPECT_NE(t.find("\"job\":\"j1099\""), std::string::npos);
  s->end();
}

TEST(EventStreams, EndAllEndsEveryStreamAtOnce) {
  HubFixture f;
  std::string refused;
  auto a = f.hub->open({}, refused), b = f.hub->open({named("Kitchen")}, refused);
  std::atomic<int> ends{0};
  a->attach([&](bool end) { ends += end; });
  b->attach([&](bool end) { ends += end; });
  f.hub->endAll();
  EXPECT_EQ(ends, 2);
  std::string t;
  EXPECT_FALSE(a->take(t));
  EXPECT_FALSE(b->take(t));
  a->end();
  b->end();
}

// --- /events through the server -----------------------------------------------

struct Served {
  FakePrinters printers;
  std::shared_ptr<EventHub> hub;
  std::unique_ptr<HelperServer> server;
  std::thread thread;
  explicit Served(HelperLimits limits = {}, std::chrono::milliseconds heartbeat = streamHeartbeat) {
    EventHub::Options o;
    o.ask = printers.ask();
    o.heartbeat = heartbeat;
    hub = std::make_shared<EventHub>(std::move(o));
    PrintOps ops;
    ops.listPrinters = [] { return PrinterList{{"Kitchen", "Bar"}, {}}; };
    ops.sendTCP = [](std::string_view, std::int64_t, std::string_view) -> Error { return std::nullopt; };
    server = std::make_unique<HelperServer>(limits);
    EXPECT_TRUE(server->listen(0));
    thread = std::thread([this, ops] { server->serve(helperHandler({}, ops, {}, hub)); });
  }
  ~Served() {
    server->stop();
    thread.join();
  }
  std::uint16_t port() const { return server->port(); }
};

TEST(EventsRoute, RepliesBeforeTheStream) {
  Served s;
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/events", "https://evil.example", 403, std::string(refusalText) + "\n"},
      {"/events", std::nullopt, 403, std::string(refusalText) + "\n"},
      {"/events?net=192.168.1.50", page, 400, "{\"error\":\"bad request\"}\n"},
      {"/events?net=192.168.001.50:9100", page, 400, "{\"error\":\"bad request\"}\n"},
      {"/events?printer=", page, 400, "{\"error\":\"bad request\"}\n"},
      {"/events?printer=%zz", page, 400, "{\"error\":\"bad request\"}\n"},
      {"/events?net=8.8.8.8:9100", page, 502, "{\"error\":\"8.8.8.8 is not a local network address\"}\n"},
      {"/events?net=192.168.1.50:80", page, 502, "{\"error\":\"port 80: printers use 9100\"}\n"},
      {"/events?printer=Office", page, 502, "{\"error\":\"printer \\\"Office\\\" not found on this computer\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = test::httpCall(s.port(), test::httpRequest("GET", c.target, c.origin));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
  }
  std::string many = "/events?";
  for (int i = 0; i < 17; ++i) many += "net=192.168.1." + std::to_string(i + 1) + ":9100&";
  auto r = test::httpCall(s.port(), test::httpRequest("GET", many, page));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // The preflight, as for the other routes.
  r = test::httpCall(s.port(), test::httpRequest("OPTIONS", "/events", page));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"), "true");
}

TEST(EventsRoute, AStreamItsHeadersItsEventsAndItsComments) {
  Served s({}, 100ms);
  test::HttpClient c("127.0.0.1", s.port());
  ASSERT_TRUE(c.send(test::httpRequest("GET", "/events?printer=Kitchen&net=192.168.1.50:9100", page)));
  auto head = c.read(5s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-store");
  EXPECT_EQ(head->header("Access-Control-Allow-Origin"), page);
  EXPECT_EQ(head->header("Connection"), "close");
  EXPECT_FALSE(head->has("Content-Length"));
  // In chunks, one per write, as browsers read a stream at once.
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  auto first = c.readUntil("retry: 2000\n\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("\r\n") || first->find("\r\nretry: 2000") != std::string::npos) << *first;
  // The watcher asks at once: Kitchen's answer arrives as an event.
  s.printers.set("Kitchen", Readiness::notReady, "out of paper");
  auto kitchen = c.readUntil("\"reason\":\"out of paper\"");
  ASSERT_TRUE(kitchen);
  // A job's change is written as it is told.
  s.hub->job(held("j9", "Kitchen", 1765843200000));
  ASSERT_TRUE(c.readUntil("\"job\":\"j9\",\"printer\":\"Kitchen\",\"state\":\"held\""));
  // A quiet stream gets a comment line.
  ASSERT_TRUE(c.readUntil("\r\n3\r\n:\n\n\r\n"));
}

TEST(EventsRoute, StreamsNeverTakeThePlacesPrintsNeed) {
  HelperLimits limits;
  limits.maxConnections = 2;
  Served s(limits);
  std::vector<std::unique_ptr<test::HttpClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<test::HttpClient>("127.0.0.1", s.port()));
    ASSERT_TRUE(streams.back()->send(test::httpRequest("GET", "/events", page)));
    ASSERT_TRUE(streams.back()->readUntil("retry: 2000\n\n", 10s)) << i;
  }
  // Both places are still there for prints.
  test::HttpClient a("127.0.0.1", s.port()), b("127.0.0.1", s.port());
  const std::string print = test::httpRequest("POST", "/print", page, "{\"ip\":\"127.0.0.1\",\"b64\":\"eA==\"}",
                                              "Connection: keep-alive\r\n");
  ASSERT_TRUE(a.send(print));
  ASSERT_TRUE(b.send(print));
  auto ra = a.read(10s), rb = b.read(10s);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(rb->status, 200);
}

TEST(EventsRoute, The17thStreamGets503WithRetryAfter) {
  Served s;
  std::vector<std::unique_ptr<test::HttpClient>> streams;
  for (std::size_t i = 0; i < maxStreams; ++i) {
    streams.push_back(std::make_unique<test::HttpClient>("127.0.0.1", s.port()));
    ASSERT_TRUE(streams.back()->send(test::httpRequest("GET", "/events", page)));
    ASSERT_TRUE(streams.back()->readUntil("retry: 2000\n\n", 10s)) << i;
  }
  auto r = test::httpCall(s.port(), test::httpRequest("GET", "/events", page));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "5");
  EXPECT_EQ(r->body, "{\"error\":\"too many pages follow the printers of this computer\"}\n");
  // A page that goes gives its place back.
  streams.pop_back();
  ASSERT_TRUE(eventually([&] { return s.hub->streams() < maxStreams; }, 20s));
  test::HttpClient again("127.0.0.1", s.port());
  ASSERT_TRUE(again.send(test::httpRequest("GET", "/events", page)));
  EXPECT_TRUE(again.readUntil("retry: 2000\n\n", 10s));
}

TEST(EventsRoute, StoppingEndsEveryStreamAtOnce) {
  auto s = std::make_unique<Served>();
  std::vector<std::unique_ptr<test::HttpClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<test::HttpClient>("127.0.0.1", s->port()));
    ASSERT_TRUE(streams.back()->send(test::httpRequest("GET", "/events", page)));
    ASSERT_TRUE(streams.back()->readUntil("retry: 2000\n\n", 10s));
  }
  s->server->stop();
  for (auto& c : streams) EXPECT_TRUE(c->waitClosed(5s));
  s.reset();
}

}  // namespace
}  // namespace kc

namespace kc {
namespace {

// A held slip through the whole helper: /print holds it on a printer out of
// paper, the stream hears the job and its printer, and, once paper is in,
// that it printed and that nothing waits any longer.
TEST(EventsRoute, AHeldSlipIsHeardFromHoldToPrinted) {
  test::TempDir dir;
  FakePrinters printers;
  printers.set("Kitchen", Readiness::notReady, "out of paper");
  std::atomic<int> printed{0};
  PrintOps ops;
  ops.listPrinters = [] { return PrinterList{{"Kitchen"}, {}}; };
  ops.printerStatus = [&](const std::string& p) { return printers.answer(p); };
  ops.tcpStatus = [&](std::string_view ip, std::int64_t port) {
    return printers.answer(std::string(ip) + ":" + std::to_string(port));
  };
  ops.rawPrintConfirmed = [&](const std::string& p, std::string_view, std::chrono::milliseconds) {
    if (printers.answer(p).state != Readiness::ready) return PrintResult{Outcome::failed, "out of paper", false};
    ++printed;
    return PrintResult{Outcome::printed, {}, true};
  };
  std::vector<std::string> alerts;
  std::mutex alertsMutex;
  auto events = helperEvents(ops, {}, [&](const JobRecord& r) {
    std::lock_guard l(alertsMutex);
    alerts.push_back(std::string(jobStateName(r.State)));
  });
  auto keeper = keepJobs(dir.str() + "/jobs", ops, {}, events);
  ASSERT_TRUE(keeper);
  HelperServer server;
  ASSERT_TRUE(server.listen(0));
  std::thread serving([&] { server.serve(helperHandler({}, ops, keeper, events)); });

  test::HttpClient stream("127.0.0.1", server.port());
  ASSERT_TRUE(stream.send(test::httpRequest("GET", "/events?printer=Kitchen", page)));
  ASSERT_TRUE(stream.readUntil("retry: 2000\n\n", 10s));
  // The watcher's first answer, before any slip.
  ASSERT_TRUE(stream.readUntil("\"state\":\"not-ready\"", 10s));
  auto r = test::httpCall(server.port(), test::httpRequest("POST", "/print", page,
                                                           "{\"printer\":\"Kitchen\",\"hold\":true,\"job\":\"t1\","
                                                           "\"b64\":\"eA==\"}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  // Tried at once (a held slip waits from then on), and held with what the
  // printer said.
  ASSERT_TRUE(stream.readUntil("\"job\":\"t1\",\"printer\":\"Kitchen\",\"state\":\"printing\"", 10s));
  ASSERT_TRUE(stream.readUntil("\"held\":1,", 10s));
  ASSERT_TRUE(stream.readUntil("\"reason\":\"out of paper\",\"state\":\"held\"", 10s));
  printers.set("Kitchen", Readiness::ready);
  ASSERT_TRUE(stream.readUntil("\"job\":\"t1\",\"printer\":\"Kitchen\",\"state\":\"printed\"", 30s));
  auto after = stream.readUntil("\"held\":0,\"oldest\":null,\"printer\":\"Kitchen\"", 10s);
  ASSERT_TRUE(after);
  EXPECT_EQ(printed, 1);
  {
    std::lock_guard l(alertsMutex);
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back(), "printed");
  }
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace kc
