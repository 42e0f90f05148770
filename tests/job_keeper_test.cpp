// The job keeper over fake printers and a fake clock: asked twice prints
// once, held slips print in order once their printer is ready, and a slip
// that may have reached a printer is never sent again.
#include "job_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#endif

#include "helper.h"
#include "os.h"
#include "support/escpos_printer.h"
#include "support/hanging_print.h"
#include "support/testutil.h"

namespace kc {
namespace {

constexpr std::int64_t second = 1000;
constexpr std::int64_t t0 = 1765843200000;

// Printers that are ready or not, and what they were sent.
struct FakePrinters {
  std::mutex mu;
  bool ready = false;
  Outcome outcome = Outcome::printed;  // of a print to a ready printer
  std::vector<std::string> printed;    // data, in the order sent
  std::vector<std::int64_t> asked;     // times readiness was asked
  std::function<std::int64_t()> clock;

  // The slip goes out once the gate lets it, as a real print's does.
  PrintResult print(std::string_view data, const SendGate& go) {
    std::lock_guard lock(mu);
    if (!ready) return {Outcome::failed, "out of paper", false};
    if (go && !go()) return {Outcome::failed, "the slip was not sent", false};
    printed.emplace_back(data);
    return {outcome, outcome == Outcome::unknown ? "no answer" : "", outcome != Outcome::printed};
  }
  KeeperPrint ops() {
    KeeperPrint p;
    auto status = [this] {
      std::lock_guard lock(mu);
      if (clock) asked.push_back(clock());
      return PrinterStatus{std::nullopt, ready ? Readiness::ready : Readiness::notReady, ready ? "" : "out of paper"};
    };
    p.printerStatus = [status](const std::string&) { return status(); };
    p.tcpStatus = [status](std::string_view, std::int64_t) { return status(); };
    p.rawPrintConfirmed = [this](const std::string&, std::string_view d, std::chrono::milliseconds,
                                 const SendGate& go) { return print(d, go); };
    p.sendTCPConfirmed = [this](std::string_view, std::int64_t, std::string_view d, std::chrono::milliseconds,
                                const SendGate& go) { return print(d, go); };
    p.rawPrint = [this](const std::string&, std::string_view d, const SendGate& go) {
      auto r = print(d, go);
      return r.outcome == Outcome::failed ? r : PrintResult{Outcome::sent, {}, true};
    };
    p.sendTCP = [this](std::string_view, std::int64_t, std::string_view d, const SendGate& go) {
      auto r = print(d, go);
      return r.outcome == Outcome::failed ? r : PrintResult{Outcome::sent, {}, true};
    };
    return p;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return printed.size();
  }
};

struct Rig {
  test::TempDir dir;
  std::int64_t now = t0;     // the time of day
  std::int64_t mono = 5000;  // the steady clock
  FakePrinters printers;
  std::unique_ptr<JobStore> store;
  std::unique_ptr<JobKeeper> keeper;

  explicit Rig(JobStoreLimits limits = {}) { start(limits); }
  void start(JobStoreLimits limits = {}) {
    keeper.reset();
    store = std::make_unique<JobStore>(dir.str(), limits);
    EXPECT_FALSE(store->open(now));
    printers.clock = [this] { return now; };
    keeper = std::make_unique<JobKeeper>(
        *store, printers.ops(), [this] { return now; }, false, [this] { return mono; });
  }
  // Time passes on both clocks.
  void advance(std::int64_t ms) {
    now += ms;
    mono += ms;
  }
  // Rounds of the worker up to `until` (time of day), as often as it asks.
  void runUntil(std::int64_t until) {
    while (now < until) {
      std::int64_t due = keeper->step();
      advance(std::clamp<std::int64_t>(due - mono, 1, until - now));
    }
    keeper->step();
  }
  JobAnswer order(std::string job, std::string data, bool hold = true, std::string ip = "192.168.1.50") {
    JobOrder o;
    o.job = std::move(job);
    o.ip = std::move(ip);
    o.port = 9100;
    o.data = std::move(data);
    o.hold = hold;
    o.confirm = true;
    return keeper->submit(o);
  }
  JobState state(std::string_view job) { return keeper->find(job).value().State; }
};

TEST(JobKeeper, AHeldSlipPrintsOnceThePaperIsLoaded) {
  Rig rig;
  JobAnswer a = rig.order("t1", "kitchen 1");
  EXPECT_EQ(a.kind, JobAnswer::Kind::held);
  EXPECT_EQ(a.record.State, JobState::held);
  EXPECT_EQ(a.record.Reason, "out of paper");
  rig.runUntil(t0 + 30 * second);
  EXPECT_EQ(rig.printers.count(), 0u);
  rig.printers.ready = true;
  rig.runUntil(t0 + 32 * second);
  EXPECT_EQ(rig.printers.printed, std::vector<std::string>{"kitchen 1"});
  EXPECT_EQ(rig.state("t1"), JobState::printed);
  EXPECT_EQ(rig.keeper->find("t1")->Attempts, 2);
  rig.runUntil(t0 + 60 * second);
  EXPECT_EQ(rig.printers.count(), 1u);
}

TEST(JobKeeper, ReadinessIsAskedEveryTwoSecondsForAMinuteThenEveryTen) {
  Rig rig;
  rig.order("t1", "x");
  rig.runUntil(t0 + 120 * second);
  const auto& asked = rig.printers.asked;
  ASSERT_GT(asked.size(), 3u);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const std::int64_t gap = asked[i] - asked[i - 1];
    EXPECT_EQ(gap, asked[i - 1] - t0 < 60 * second ? 2 * second : 10 * second) << "ask " << i;
  }
  EXPECT_EQ(asked.front(), t0 + 2 * second);
}

TEST(JobKeeper, HeldSlipsPrintInTheOrderTheyCameAndNewOnesWaitBehindThem) {
  Rig rig;
  EXPECT_EQ(rig.order("t1", "first").kind, JobAnswer::Kind::held);
  rig.printers.ready = true;  // ready again before the next poll: t2 still waits behind t1
  JobAnswer behind = rig.order("t2", "second");
  EXPECT_EQ(behind.kind, JobAnswer::Kind::held);
  EXPECT_NE(behind.record.Reason.find("waiting behind"), std::string::npos);
  EXPECT_EQ(rig.order("t3", "third").kind, JobAnswer::Kind::held);
  EXPECT_EQ(rig.printers.count(), 0u);
  rig.runUntil(t0 + 3 * second);
  EXPECT_EQ(rig.printers.printed, (std::vector<std::string>{"first", "second", "third"}));
  // Another printer's job does not wait behind these.
  rig.printers.ready = true;
  EXPECT_EQ(rig.order("o1", "other", true, "192.168.1.51").kind, JobAnswer::Kind::done);
}

TEST(JobKeeper, AHeldSlipNotPrintedInTimeExpiresAndNeverPrints) {
  Rig rig;
  JobOrder o;
  o.job = "lunch";
  o.printer = "Kitchen";
  o.data = "soup";
  o.hold = true;
  o.keep = 60;
  EXPECT_EQ(rig.keeper->submit(o).kind, JobAnswer::Kind::held);
  rig.runUntil(t0 + 61 * second);
  EXPECT_EQ(rig.state("lunch"), JobState::expired);
  rig.printers.ready = true;
  rig.runUntil(t0 + 200 * second);
  EXPECT_EQ(rig.printers.count(), 0u);
}

TEST(JobKeeper, ACanceledSlipNeverPrintsAndOnlyHeldOnesCancel) {
  Rig rig;
  rig.order("t1", "x");
  JobRecord r;
  EXPECT_EQ(rig.keeper->cancel("t1", r), JobKeeper::Canceled::done);
  EXPECT_EQ(r.State, JobState::canceled);
  EXPECT_EQ(rig.keeper->cancel("t1", r), JobKeeper::Canceled::notHeld);
  EXPECT_EQ(rig.keeper->cancel("nope", r), JobKeeper::Canceled::unknown);
  rig.printers.ready = true;
  rig.runUntil(t0 + 10 * second);
  EXPECT_EQ(rig.printers.count(), 0u);
}

TEST(JobKeeper, AskedTwicePrintedOnce) {
  Rig rig;
  rig.printers.ready = true;
  struct Case {
    const char* what;
    bool hold;
  };
  for (Case c : {Case{"confirmed", false}, Case{"held", true}}) {
    const std::string id = std::string("order-") + c.what;
    JobAnswer first = rig.order(id, "ticket", c.hold);
    EXPECT_EQ(first.kind, JobAnswer::Kind::done) << c.what;
    EXPECT_EQ(first.record.State, JobState::printed) << c.what;
    JobAnswer again = rig.order(id, "ticket", c.hold);
    EXPECT_EQ(again.kind, JobAnswer::Kind::repeat) << c.what;
    EXPECT_EQ(again.record.State, JobState::printed) << c.what;
    EXPECT_EQ(rig.order(id, "other ticket", c.hold).kind, JobAnswer::Kind::conflict) << c.what;
    EXPECT_EQ(rig.order(id, "ticket", c.hold, "192.168.1.99").kind, JobAnswer::Kind::conflict) << c.what;
  }
  EXPECT_EQ(rig.printers.count(), 2u);
  // ... across a restart, too.
  rig.start();
  EXPECT_EQ(rig.order("order-held", "ticket").kind, JobAnswer::Kind::repeat);
  EXPECT_EQ(rig.printers.count(), 2u);
}

TEST(JobKeeper, AFailureWithNothingSentMayBeAskedAgainUnlessItWasHeld) {
  Rig rig;
  EXPECT_EQ(rig.order("t1", "x", false).record.State, JobState::failed);
  rig.printers.ready = true;
  JobAnswer again = rig.order("t1", "x", false);
  EXPECT_EQ(again.kind, JobAnswer::Kind::done);
  EXPECT_EQ(again.record.State, JobState::printed);
  EXPECT_EQ(rig.printers.count(), 1u);
}

TEST(JobKeeper, ASlipThatMayHaveReachedThePrinterIsNeverSentAgain) {
  Rig rig;
  rig.order("t1", "x");  // held
  rig.printers.ready = true;
  rig.printers.outcome = Outcome::unknown;
  rig.runUntil(t0 + 3 * second);
  EXPECT_EQ(rig.state("t1"), JobState::unknown);
  EXPECT_TRUE(rig.keeper->find("t1")->Sent);
  rig.printers.outcome = Outcome::printed;
  rig.runUntil(t0 + 100 * second);
  EXPECT_EQ(rig.order("t1", "x").kind, JobAnswer::Kind::repeat);
  EXPECT_EQ(rig.printers.count(), 1u);
}

TEST(JobKeeper, HeldSlipsSurviveARestartAndPrintInOrder) {
  Rig rig;
  rig.order("t1", "first");
  rig.order("t2", "second");
  rig.start();  // a new helper over the same folder
  rig.printers.ready = true;
  rig.runUntil(t0 + 1);
  EXPECT_EQ(rig.printers.printed, (std::vector<std::string>{"first", "second"}));
}

TEST(JobKeeper, PastTheLimitsANewHoldIsRefusedAndPlainPrintsStillWork) {
  JobStoreLimits limits;
  limits.maxHeld = 1;
  Rig rig(limits);
  EXPECT_EQ(rig.order("t1", "x").kind, JobAnswer::Kind::held);
  EXPECT_EQ(rig.order("t2", "y").kind, JobAnswer::Kind::full);
  EXPECT_FALSE(rig.keeper->find("t2"));
  rig.printers.ready = true;
  EXPECT_EQ(rig.order("", "z", false, "192.168.1.51").result.outcome, Outcome::printed);
  EXPECT_EQ(rig.state("t1"), JobState::held);
}

TEST(JobKeeper, AHoldWithoutAnIdGetsOne) {
  Rig rig;
  JobAnswer a = rig.order("", "x"), b = rig.order("", "x");
  EXPECT_TRUE(validJobId(a.record.Job)) << a.record.Job;
  EXPECT_NE(a.record.Job, b.record.Job);
  EXPECT_EQ(b.kind, JobAnswer::Kind::held);
}

TEST(JobKeeper, TheWorkerPrintsAHeldSlipOnItsOwn) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  FakePrinters printers;
  JobKeeper keeper(store, printers.ops());
  JobOrder o;
  o.job = "t1";
  o.printer = "Kitchen";
  o.data = "slip";
  o.hold = true;
  ASSERT_EQ(keeper.submit(o).kind, JobAnswer::Kind::held);
  {
    std::lock_guard lock(printers.mu);
    printers.ready = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (keeper.find("t1")->State != JobState::printed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(keeper.find("t1")->State, JobState::printed);
  EXPECT_EQ(printers.count(), 1u);
}

// The real confirmed prints against the ESC/POS stand-in: out of paper, the
// slip waits; once paper is loaded it prints, once.
TEST(JobKeeperOnAPrinter, HeldUntilPaperIsLoadedThenPrintedOnce) {
  test::EscposPrinter::Options o;
  o.mode = test::EscposPrinter::Mode::outOfPaper;
  test::EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  std::int64_t now = t0;
  JobKeeper keeper(
      store, keeperPrint(), [&] { return now; }, false);
  JobOrder order;
  order.job = "table-4:1";
  order.ip = printer.ip();
  order.port = printer.port();
  order.data = "2x soup\n";
  order.hold = true;
  JobAnswer held = keeper.submit(order);
  ASSERT_EQ(held.kind, JobAnswer::Kind::held);
  EXPECT_EQ(held.record.Reason, "out of paper");
  now += 2 * second;
  keeper.step();
  EXPECT_EQ(keeper.find("table-4:1")->State, JobState::held);

  printer.setMode(test::EscposPrinter::Mode::ready);
  now += 2 * second;
  keeper.step();
  EXPECT_EQ(keeper.find("table-4:1")->State, JobState::printed);
  std::vector<std::string> slips;
  for (const auto& p : printer.printed(1, std::chrono::seconds(0)))
    if (!p.empty()) slips.push_back(p);
  EXPECT_EQ(slips, std::vector<std::string>{"2x soup\n"});
  EXPECT_EQ(keeper.submit(order).kind, JobAnswer::Kind::repeat);
}

TEST(JobKeeper, AClockSetBackDoesNotStopTheHeldSlipsBeingAsked) {
  Rig rig;
  ASSERT_EQ(rig.order("t1", "kitchen 1").kind, JobAnswer::Kind::held);
  rig.runUntil(t0 + 4 * second);
  // The shop PC's clock is put back an hour, then the paper is loaded.
  rig.now -= 3600 * second;
  rig.printers.ready = true;
  rig.runUntil(rig.now + 12 * second);
  EXPECT_EQ(rig.state("t1"), JobState::printed);
  EXPECT_EQ(rig.printers.count(), 1u);
}

TEST(JobKeeper, ASlipThatCouldNotBeWrittenBackAsHeldIsNotSaidToBeHeld) {
  Rig rig;
  // The first try finds the printer out of paper; meanwhile the record can
  // no longer be rewritten (its name is taken by a folder).
  KeeperPrint ops = rig.printers.ops();
  const std::filesystem::path record = rig.dir.path() / "0000000000000001.job";
  // The printer is found ready, then the connection fails before a byte.
  ops.sendTCPConfirmed = [&](std::string_view, std::int64_t, std::string_view, std::chrono::milliseconds,
                             const SendGate& go) {
    if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
    std::filesystem::remove(record);
    std::filesystem::create_directory(record);
    return PrintResult{Outcome::failed, "connection reset by peer", false};
  };
  rig.keeper = std::make_unique<JobKeeper>(
      *rig.store, ops, [&] { return rig.now; }, false, [&] { return rig.mono; });
  JobAnswer a = rig.order("t1", "kitchen 1");
  EXPECT_EQ(a.kind, JobAnswer::Kind::broken);
}

TEST(JobKeeper, AHeldSlipsKeepEndsOnTimeWhateverTheClockOfThePCDoes) {
  struct Case {
    const char* what;
    std::int64_t shift;  // the time of day moves by this at 10 s
    bool restart;        // a new helper starts just after
    std::int64_t until;  // steady time from the hold at which it expires
  };
  for (Case c : {Case{"set back an hour", -3600 * second, false, 60 * second},
                 Case{"set back an hour, then a restart", -3600 * second, true, 70 * second},
                 Case{"put forward a day", 86400 * second, false, 11 * second}}) {
    Rig rig;
    const std::int64_t start = rig.mono;
    JobOrder o;
    o.job = "lunch";
    o.printer = "Kitchen";
    o.data = "soup";
    o.hold = true;
    o.keep = 60;
    ASSERT_EQ(rig.keeper->submit(o).kind, JobAnswer::Kind::held) << c.what;
    rig.runUntil(t0 + 10 * second);
    rig.now += c.shift;
    if (c.restart) rig.start();
    rig.runUntil(rig.now + (c.until - (rig.mono - start)) - second);
    EXPECT_EQ(rig.state("lunch"), c.shift > 0 ? JobState::expired : JobState::held) << c.what;
    rig.runUntil(rig.now + second);
    EXPECT_EQ(rig.state("lunch"), JobState::expired) << c.what;
    rig.printers.ready = true;
    rig.runUntil(rig.now + 20 * second);
    EXPECT_EQ(rig.printers.count(), 0u) << c.what;
  }
}

TEST(JobKeeper, AHeldSlipWhoseDataVanishedOrChangedFailsWithNothingSent) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    bool aside;
  };
  for (const Case& c :
       {Case{"removed", [](const auto& p) { std::filesystem::remove(p); }, false},
        Case{"other bytes", [](const auto& p) { (void)writeFile(test::utf8(p), "kitchen 2"); }, true},
        Case{"grown", [](const auto& p) { (void)writeFile(test::utf8(p), "kitchen 1 and more"); }, true},
        Case{"a folder now",
             [](const auto& p) {
               std::filesystem::remove(p);
               std::filesystem::create_directory(p);
             },
             true}}) {
    Rig rig;
    ASSERT_EQ(rig.order("t1", "kitchen 1").kind, JobAnswer::Kind::held) << c.what;
    c.change(rig.dir.path() / "0000000000000001.data");
    rig.printers.ready = true;
    rig.runUntil(t0 + 3 * second);
    const JobRecord r = rig.keeper->find("t1").value();
    EXPECT_EQ(r.State, JobState::failed) << c.what;
    EXPECT_FALSE(r.Sent) << c.what;
    EXPECT_EQ(rig.printers.count(), 0u) << c.what;
    EXPECT_EQ(std::filesystem::exists(rig.dir.path() / "aside" / "0000000000000001.data"), c.aside) << c.what;
  }
}

// After a try, the record cannot be written (a full disk, say: here its
// temporary file's name is taken by a folder). The outcome stays known, the
// slip is never tried again, and a restart reads the record as may have
// printed.
TEST(JobKeeper, AnOutcomeWhoseRecordCannotBeWrittenIsKeptAndTheSlipNeverTriedAgain) {
  struct Case {
    const char* what;
    PrintResult result;
    JobState state;
  };
  for (const Case& c : {Case{"printed", {Outcome::printed, "", false}, JobState::printed},
                        Case{"not ready after all", {Outcome::failed, "out of paper", false}, JobState::failed}}) {
    Rig rig;
    int tries = 0;
    KeeperPrint ops = rig.printers.ops();
#ifdef _WIN32
    const std::string pid = std::to_string(GetCurrentProcessId());
#else
    const std::string pid = std::to_string(getpid());
#endif
    const std::filesystem::path blocker = rig.dir.path() / ("0000000000000001.job.tmp" + pid);
    ops.sendTCPConfirmed = [&](std::string_view, std::int64_t, std::string_view, std::chrono::milliseconds,
                               const SendGate& go) {
      if (++tries == 1) return PrintResult{Outcome::failed, "out of paper", false};
      if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
      std::filesystem::create_directory(blocker);
      return c.result;
    };
    rig.keeper = std::make_unique<JobKeeper>(
        *rig.store, ops, [&] { return rig.now; }, false, [&] { return rig.mono; });
    ASSERT_EQ(rig.order("t1", "kitchen 1").kind, JobAnswer::Kind::held) << c.what;
    rig.printers.ready = true;
    rig.runUntil(t0 + 3 * second);
    EXPECT_EQ(tries, 2) << c.what;
    EXPECT_EQ(rig.state("t1"), c.state) << c.what;
    rig.runUntil(t0 + 100 * second);
    JobAnswer again = rig.order("t1", "kitchen 1");
    EXPECT_EQ(again.kind, JobAnswer::Kind::repeat) << c.what;
    EXPECT_EQ(again.record.State, c.state) << c.what;
    EXPECT_EQ(tries, 2) << c.what;

    rig.start();
    EXPECT_EQ(rig.state("t1"), JobState::unknown) << c.what;
    rig.runUntil(t0 + 200 * second);
    EXPECT_EQ(rig.order("t1", "kitchen 1").kind, JobAnswer::Kind::repeat) << c.what;
    EXPECT_EQ(rig.printers.count(), 0u) << c.what;
    std::filesystem::remove(blocker);
  }
}

// Held slips print on a worker per printer: a printer that takes long over
// each slip does not hold back another printer's.
TEST(JobKeeper, ASlowPrinterDoesNotDelayAnotherPrintersHeldSlips) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, release = false;
  std::vector<std::string> printed;
  KeeperPrint ops;
  ops.tcpStatus = [&](std::string_view, std::int64_t) {
    std::lock_guard lock(mu);
    return PrinterStatus{std::nullopt, ready ? Readiness::ready : Readiness::notReady, ready ? "" : "out of paper"};
  };
  ops.sendTCPConfirmed = [&](std::string_view ip, std::int64_t, std::string_view d, std::chrono::milliseconds,
                             const SendGate& go) {
    if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
    std::unique_lock lock(mu);
    if (!ready) return PrintResult{Outcome::failed, "out of paper", false};
    // The slow one answers only once the test lets it (bounded, should the
    // keeper wrongly wait for it).
    if (ip == "192.168.1.60") cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    printed.emplace_back(d);
    cv.notify_all();
    return PrintResult{Outcome::printed, "", false};
  };
  JobKeeper keeper(store, ops);
  auto hold = [&](std::string job, std::string ip) {
    JobOrder o;
    o.job = job;
    o.ip = std::move(ip);
    o.port = 9100;
    o.data = job;
    o.hold = true;
    return keeper.submit(o).kind;
  };
  ASSERT_EQ(hold("slow-1", "192.168.1.60"), JobAnswer::Kind::held);
  ASSERT_EQ(hold("slow-2", "192.168.1.60"), JobAnswer::Kind::held);
  ASSERT_EQ(hold("fast-1", "192.168.1.61"), JobAnswer::Kind::held);
  std::unique_lock lock(mu);
  ready = true;
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return !printed.empty(); });
  EXPECT_EQ(printed, std::vector<std::string>{"fast-1"}) << "the slow printer's slips are still printing";
  release = true;
  cv.notify_all();
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return printed.size() == 3; });
  EXPECT_EQ(printed, (std::vector<std::string>{"fast-1", "slow-1", "slow-2"}));
}

// A helper that stops (a newer one takes over, the PC shuts down) ends its
// workers after the slip each is printing: the rest stay held on disk for
// the next keeper, however many a printer has.
TEST(JobKeeper, StoppingEndsATurnAfterTheSlipBeingPrinted) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::vector<std::string> printed;
  std::unique_ptr<JobKeeper> keeper;
  KeeperPrint ops;
  ops.tcpStatus = [&](std::string_view, std::int64_t) {
    std::lock_guard lock(mu);
    return PrinterStatus{std::nullopt, ready ? Readiness::ready : Readiness::notReady, ready ? "" : "out of paper"};
  };
  ops.sendTCPConfirmed = [&](std::string_view, std::int64_t, std::string_view d, std::chrono::milliseconds,
                             const SendGate& go) {
    if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
    std::lock_guard lock(mu);
    if (!ready) return PrintResult{Outcome::failed, "out of paper", false};
    // The helper is told to stop while this slip prints.
    if (printed.empty()) keeper->stop();
    printed.emplace_back(d);
    cv.notify_all();
    return PrintResult{Outcome::printed, "", false};
  };
  keeper = std::make_unique<JobKeeper>(store, ops);
  for (const char* job : {"t1", "t2", "t3"}) {
    JobOrder o;
    o.job = job;
    o.ip = "192.168.1.50";
    o.port = 9100;
    o.data = job;
    o.hold = true;
    ASSERT_EQ(keeper->submit(o).kind, JobAnswer::Kind::held) << job;
  }
  {
    std::unique_lock lock(mu);
    ready = true;
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return !printed.empty(); });
  }
  keeper.reset();
  EXPECT_EQ(printed, std::vector<std::string>{"t1"});
  EXPECT_EQ(store.find("t1")->State, JobState::printed);
  EXPECT_EQ(store.find("t2")->State, JobState::held);
  EXPECT_EQ(store.find("t3")->State, JobState::held);
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A PC short of memory may give the helper no thread when the keeper starts:
// the helper serves on, and a worker starts with the next held slip.
TEST(JobKeeperDeathTest, NoThreadForTheWorkerAtStartEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  auto run = [&] {
    JobStore store(dir.str());
    if (store.open(t0)) std::_Exit(2);
    FakePrinters printers;
    // Room for this process as it is and a little more, not for a thread's stack.
    if (!test::tightenAddressSpace(2 << 20)) std::_Exit(3);
    JobKeeper keeper(store, printers.ops());
    test::looseAddressSpace();
    JobOrder o;
    o.job = "t1";
    o.printer = "Kitchen";
    o.data = "slip";
    o.hold = true;
    if (keeper.submit(o).kind != JobAnswer::Kind::held) std::_Exit(4);
    {
      std::lock_guard lock(printers.mu);
      printers.ready = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (keeper.find("t1")->State != JobState::printed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::_Exit(keeper.find("t1")->State == JobState::printed ? 0 : 5);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
#endif
// Kept jobs print through the same bound as pages: a job whose print was
// given up once its slip began going out is unknown and never sent again;
// one given up before sent nothing, and the page may ask again.
TEST(JobKeeper, APrintGivenUpOnTheSpoolerGetsATruthfulRecord) {
  using Hang = test::HangingPrint::Hang;
  struct Case {
    Hang hang;
    bool confirm;
    JobState state;
    bool sent;
    std::size_t slipsAfterAskingAgain;
  };
  const Case cases[] = {
      {Hang::whileSending, false, JobState::unknown, true, 1},
      {Hang::whileSending, true, JobState::unknown, true, 1},
      {Hang::beforeTheSlip, false, JobState::failed, false, 1},
      {Hang::beforeTheSlip, true, JobState::failed, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.hang) * 2 + c.confirm);
    test::TempDir dir;
    JobStore store(dir.str());
    ASSERT_FALSE(store.open(t0));
    test::HangingPrint spooler;
    spooler.hang = c.hang;
    SpoolerBound bound;
    bound.wait = std::chrono::milliseconds(100);
    PrintOps ops = boundSpooler(printOps(), bound, spooler.prints());
    JobKeeper keeper(
        store, keeperPrintOf(ops), [] { return t0; }, false);
    JobOrder o;
    o.job = "j1";
    o.printer = "Kitchen";
    o.data = "slip";
    o.confirm = c.confirm;
    o.wait = std::chrono::milliseconds(0);
    JobAnswer first = keeper.submit(o);
    EXPECT_EQ(first.kind, JobAnswer::Kind::done);
    EXPECT_EQ(first.record.State, c.state);
    EXPECT_EQ(first.record.Sent, c.sent);
    spooler.letGo();
    ASSERT_TRUE(spooler.waitEnded(1));
    // Asked again: a slip that may have gone out is not sent again; one
    // that surely did not is.
    JobAnswer again = keeper.submit(o);
    EXPECT_EQ(again.kind, c.sent ? JobAnswer::Kind::repeat : JobAnswer::Kind::done);
    ASSERT_TRUE(spooler.waitEnded(c.sent ? 1 : 2));
    std::lock_guard lock(spooler.mutex);
    EXPECT_EQ(spooler.sent.size(), c.slipsAfterAskingAgain);
  }
}

// A held slip whose tries are given up before its first byte stays held and
// is tried again; the tries left hanging on the spooler send nothing once
// let go, so the slip goes out once.
TEST(JobKeeper, AHeldSlipGivenUpOnTheSpoolerGoesOutOnce) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  test::HangingPrint spooler;
  spooler.hang = test::HangingPrint::Hang::beforeTheSlip;
  SpoolerBound bound;
  bound.wait = std::chrono::milliseconds(100);
  PrintOps inner = printOps();
  inner.printerStatus = [](const std::string&) { return PrinterStatus{std::nullopt, Readiness::ready, {}}; };
  PrintOps ops = boundSpooler(inner, bound, spooler.prints());
  std::int64_t now = t0;
  JobKeeper keeper(
      store, keeperPrintOf(ops), [&] { return now; }, false);
  JobOrder o;
  o.job = "h1";
  o.printer = "Kitchen";
  o.data = "slip";
  o.hold = true;
  JobAnswer first = keeper.submit(o);
  EXPECT_EQ(first.kind, JobAnswer::Kind::held);
  // Tried again while the first try still hangs: given up again.
  now += 5000;
  keeper.step();
  EXPECT_EQ(keeper.find("h1")->State, JobState::held);
  spooler.letGo();
  ASSERT_TRUE(spooler.waitEnded(2));
  now += 5000;
  keeper.step();
  ASSERT_TRUE(spooler.waitEnded(3));
  EXPECT_EQ(keeper.find("h1")->State, JobState::printed);
  std::lock_guard lock(spooler.mutex);
  EXPECT_EQ(spooler.sent.size(), 1u);
  EXPECT_EQ(spooler.asked, 3);
}

// What a helper killed during a kept job's try leaves, as the next start
// reads it: before the slip's first byte may go out, the job is as it was
// (held; a plain job not kept, so the page may ask again); after, it may
// have printed and is never sent again.
TEST(JobKeeper, AKillBeforeTheFirstByteLeavesTheJobAsItWas) {
  struct Case {
    const char* what;
    bool hold;
    bool afterGate;  // the kill comes once the gate let the slip go
    std::optional<JobState> next;
  };
  const Case cases[] = {
      {"held, killed while the printer is asked", true, false, JobState::held},
      {"held, killed while sending", true, true, JobState::unknown},
      {"plain, killed while connecting", false, false, std::nullopt},
      {"plain, killed while sending", false, true, JobState::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.printers.ready = true;
    test::TempDir killed;
    // What the disk holds at the moment of the kill.
    auto snapshot = [&] {
      for (const auto& f : std::filesystem::directory_iterator(rig.dir.path()))
        if (f.is_regular_file())
          std::filesystem::copy_file(f.path(), killed.path() / f.path().filename(),
                                     std::filesystem::copy_options::overwrite_existing);
    };
    KeeperPrint ops = rig.printers.ops();
    auto print = [&](const SendGate& go) {
      if (!c.afterGate) snapshot();
      if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
      if (c.afterGate) snapshot();
      return PrintResult{Outcome::printed, "", true};
    };
    ops.sendTCPConfirmed = [&](std::string_view, std::int64_t, std::string_view, std::chrono::milliseconds,
                               const SendGate& go) { return print(go); };
    ops.sendTCP = [&](std::string_view, std::int64_t, std::string_view, const SendGate& go) {
      PrintResult r = print(go);
      if (r.outcome == Outcome::printed) r.outcome = Outcome::sent;
      return r;
    };
    rig.keeper = std::make_unique<JobKeeper>(
        *rig.store, ops, [&] { return rig.now; }, false, [&] { return rig.mono; });
    JobOrder o;
    o.job = "t1";
    o.ip = "192.168.1.50";
    o.port = 9100;
    o.data = "slip";
    o.hold = c.hold;
    rig.keeper->submit(o);

    JobStore next(killed.str());
    ASSERT_FALSE(next.open(t0));
    auto r = next.find("t1");
    if (!c.next) {
      EXPECT_TRUE(!r || (r->State == JobState::failed && !r->Sent));
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, *c.next);
    EXPECT_EQ(r->Sent, *c.next == JobState::unknown);
    if (*c.next == JobState::held) {
      EXPECT_TRUE(next.data(*r));
    }
  }
}

// A print to a network printer whose connection is refused sent nothing, a
// plain one too: the page may ask again under the same id.
TEST(JobKeeperOnAPrinter, ARefusedConnectionSentNothingAndTheJobMayBeAskedAgain) {
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "plain");
    test::TempDir dir;
    JobStore store(dir.str());
    ASSERT_FALSE(store.open(t0));
    JobKeeper keeper(
        store, keeperPrint(), [] { return t0; }, false);
    JobOrder o;
    o.job = "r1";
    o.ip = "127.77.27.1";  // nothing listens on this loopback address
    o.port = 9109;
    o.data = "slip";
    o.confirm = confirm;
    JobAnswer a = keeper.submit(o);
    EXPECT_EQ(a.kind, JobAnswer::Kind::done);
    EXPECT_EQ(a.result.outcome, Outcome::failed);
    EXPECT_FALSE(a.result.sent) << a.result.reason;
    EXPECT_EQ(a.record.State, JobState::failed);
    EXPECT_FALSE(a.record.Sent);
    EXPECT_EQ(keeper.submit(o).kind, JobAnswer::Kind::done) << "asked again";
  }
}

// A hold and a plain print of one id are two different jobs: whichever
// comes second is refused (unless the first was a plain one that sent
// nothing, which may be asked again in any way).
TEST(JobKeeper, TheSameIdWithOtherOptionsIsRefused) {
  for (bool holdFirst : {true, false}) {
    Rig rig;
    rig.printers.ready = !holdFirst;
    EXPECT_EQ(rig.order("t1", "slip", holdFirst).kind, holdFirst ? JobAnswer::Kind::held : JobAnswer::Kind::done);
    JobAnswer then = rig.order("t1", "slip", !holdFirst);
    EXPECT_EQ(then.kind, JobAnswer::Kind::conflict) << holdFirst;
    rig.printers.ready = true;
    rig.runUntil(t0 + 5 * second);
    EXPECT_EQ(rig.printers.count(), 1u);
  }
}

// What the keeper's observer (the pages' events) is told of a job is what
// pages read of it through find() at that moment, at every change and at no
// other: a held slip being tried is printing before its record says so, and
// a slip that is no longer known is told gone.
struct Observed {
  struct Told {
    JobRecord record;
    bool gone = false;
  };
  std::vector<Told> told;  // under the keeper's lock
  std::string states(std::string_view job) const {
    std::string out;
    for (const Told& t : told) {
      if (t.record.Job != job) continue;
      if (!out.empty()) out += " ";
      out += t.gone ? std::string("gone") : std::string(jobStateName(t.record.State));
    }
    return out;
  }
  // The last word on the job agrees with what find() says now.
  void agrees(const JobKeeper& keeper, std::string_view job, const std::string& where) const {
    auto it = std::find_if(told.rbegin(), told.rend(), [&](const Told& t) { return t.record.Job == job; });
    auto now = keeper.find(job);
    ASSERT_NE(it, told.rend()) << where;
    if (it->gone) {
      EXPECT_FALSE(now.has_value()) << where;
    } else {
      ASSERT_TRUE(now.has_value()) << where;
      EXPECT_EQ(*now, it->record) << where;
    }
  }
};

TEST(JobKeeper, TheObserverIsToldWhatPagesSeeAtEveryChange) {
  struct Case {
    const char* what;
    bool hold;
    bool ready;        // when asked
    bool blockRecord;  // the record can no longer be written once held (or, plain, at all)
    const char* then;  // after the first answer: "" (nothing), "ready", "cancel", "expire"
    const char* told;
  };
  for (const Case& c : {
           Case{"tried at once, held, then printed", true, false, false, "ready",
                "printing held printing printing printed"},
           Case{"ready at once: never told held", true, true, false, "", "printing printing printed"},
           Case{"canceled", true, false, false, "cancel", "printing held canceled"},
           Case{"expired", true, false, false, "expire", "printing held expired"},
           Case{"held still: printing could not be written", true, false, true, "ready", "printing held printing held"},
           Case{"a plain job", false, true, false, "", "printing printing printed"},
           Case{"a plain job that could not be recorded", false, true, true, "", "printing gone"},
           Case{"a hold whose try could not be written back: withdrawn, kept as failed", true, true, true, "",
                "printing printing failed"},
       }) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Observed seen;
    KeeperPrint ops = rig.printers.ops();
    const std::filesystem::path record = rig.dir.path() / "0000000000000001.job";
    const bool withdrawn = std::string_view(c.what).find("withdrawn") != std::string_view::npos;
    // Pages read the job while it prints, before and after its gate.
    ops.sendTCPConfirmed = [&](std::string_view, std::int64_t, std::string_view d, std::chrono::milliseconds,
                               const SendGate& go) {
      seen.agrees(*rig.keeper, "t1", "before the gate");
      EXPECT_EQ(rig.keeper->find("t1")->State, JobState::printing);
      if (!rig.printers.ready) return PrintResult{Outcome::failed, "out of paper", false};
      if (!go()) return PrintResult{Outcome::failed, "the slip was not sent", false};
      seen.agrees(*rig.keeper, "t1", "after the gate");
      if (withdrawn) {
        // Nothing went out, and the record cannot say held again.
        std::filesystem::remove(record);
        std::filesystem::create_directory(record);
        return PrintResult{Outcome::failed, "connection reset by peer", false};
      }
      rig.printers.printed.emplace_back(d);
      return PrintResult{Outcome::printed, {}, false};
    };
    rig.keeper = std::make_unique<JobKeeper>(
        *rig.store, ops, [&] { return rig.now; }, false, [&] { return rig.mono; });
    rig.keeper->observe([&](const JobRecord& r, bool gone) { seen.told.push_back({r, gone}); });
    rig.printers.ready = c.ready;
    if (c.blockRecord && !c.hold) std::filesystem::create_directory(record);
    JobOrder o;
    o.job = "t1";
    o.ip = "192.168.1.50";
    o.port = 9100;
    o.data = "kitchen 1";
    o.hold = c.hold;
    o.confirm = true;
    o.keep = 60;
    (void)rig.keeper->submit(o);
    seen.agrees(*rig.keeper, "t1", "after the answer");
    if (c.blockRecord && c.hold && !withdrawn) {
      std::filesystem::remove(record);
      std::filesystem::create_directory(record);
    }
    const std::string then = c.then;
    if (then == "ready") rig.printers.ready = true;
    if (then == "cancel") {
      JobRecord r;
      EXPECT_EQ(rig.keeper->cancel("t1", r), JobKeeper::Canceled::done);
    }
    // Past the next round.
    if (then == "ready") rig.runUntil(rig.now + 3 * second);
    if (then == "expire") rig.runUntil(t0 + 61 * second);
    seen.agrees(*rig.keeper, "t1", "at the end");
    EXPECT_EQ(seen.states("t1"), c.told);
    // Nothing more happens, and nothing more is told.
    const std::size_t told = seen.told.size();
    if (c.blockRecord) std::filesystem::remove(record);
    if (!c.blockRecord) rig.runUntil(rig.now + 30 * second);
    EXPECT_EQ(seen.told.size(), told);
  }
}

#ifdef __linux__
// Runs `body` in a child process, with a tmpfs of `bytes` mounted on `root`
// in a mount namespace of the child's own (nothing else sees it); its text
// comes back. Nothing when the child may not mount, with `why`.
std::optional<std::string> onSmallDisk(const std::string& root, std::size_t bytes,
                                       const std::function<std::string()>& body, std::string& why) {
  if (geteuid() != 0) {
    why = "mounting a small filesystem needs root";
    return std::nullopt;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    why = "no pipe";
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0700";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kc-small", root.c_str(), "tmpfs", 0, size.c_str()) != 0)
      out = std::string("!") + std::strerror(errno);
    else
      out = body();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out.starts_with("!")) {
    why = "cannot mount a small filesystem here: " + out.substr(1);
    return std::nullopt;
  }
  return out;
}

// Fills the filesystem of `root` but for `pages` free pages.
void fillBut(const std::string& root, int pages) {
  const std::string page(4096, 'f');
  int n = 0;
  for (;; ++n) {
    const std::string name = root + "/fill-" + std::to_string(n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) break;
    const bool full = ::write(fd, page.data(), page.size()) != ssize_t(page.size());
    ::close(fd);
    if (full) {
      ::unlink(name.c_str());
      break;
    }
  }
  for (int i = 0; i < pages && n > 0; ++i) ::unlink((root + "/fill-" + std::to_string(--n)).c_str());
}

void unfill(const std::string& root) {
  for (int n = 0; ::unlink((root + "/fill-" + std::to_string(n)).c_str()) == 0; ++n) {
  }
}

// A keeper over the store in `folder`, on fake clocks, driven by step().
struct SmallRig {
  std::int64_t now = t0, mono = 5000;
  FakePrinters printers;
  JobStore store;
  std::unique_ptr<JobKeeper> keeper;
  explicit SmallRig(const std::string& folder, bool ready) : store(folder) {
    printers.ready = ready;
    if (store.open(now)) return;
    keeper = std::make_unique<JobKeeper>(
        store, printers.ops(), [this] { return now; }, false, [this] { return mono; });
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      now += 2 * second;
      mono += 2 * second;
      keeper->step();
    }
  }
  JobAnswer hold(const std::string& job) {
    JobOrder o;
    o.job = job;
    o.ip = "192.168.1.50";
    o.port = 9100;
    o.data = "kitchen " + job;
    o.hold = true;
    return keeper->submit(o);
  }
};

const char* kindName(JobAnswer::Kind k) {
  switch (k) {
    case JobAnswer::Kind::done: return "done";
    case JobAnswer::Kind::held: return "held";
    case JobAnswer::Kind::repeat: return "repeat";
    case JobAnswer::Kind::conflict: return "conflict";
    case JobAnswer::Kind::full: return "full";
    case JobAnswer::Kind::broken: return "broken";
  }
  return "?";
}

// A full disk at every moment of a hold's first try: what the page is told
// is what happens, in this run and after the next start (once there is room
// again). Told held, the slip prints once, later; told printed, never again;
// told it could not be kept, never.
TEST(JobKeeperOnAFullDisk, WhatThePageIsToldIsWhatHappens) {
  test::TempDir mountPoint("kc-small");
  const std::string root = mountPoint.str();
  for (bool ready : {false, true}) {
    for (int pages = 0; pages <= 6; ++pages) {
      SCOPED_TRACE(std::string(ready ? "ready" : "out of paper") + ", free pages: " + std::to_string(pages));
      std::string why;
      auto out = onSmallDisk(
          root, 256 * 1024,
          [&] {
            const std::string folder = root + "/jobs";
            std::string told;
            std::size_t total = 0;
            {
              SmallRig rig(folder, ready);
              if (!rig.keeper) return std::string("no store");
              fillBut(root, pages);
              JobAnswer a = rig.hold("t1");
              told = kindName(a.kind);
              if (a.kind == JobAnswer::Kind::done) told += std::string(":") + std::string(jobStateName(a.record.State));
              total = rig.printers.count();
            }
            unfill(root);
            SmallRig next(folder, true);
            if (!next.keeper) return std::string("no store after");
            next.rounds(3);
            total += next.printers.count();
            return told + " " + std::to_string(total);
          },
          why);
      if (!out) GTEST_SKIP() << why;
      const std::string told = out->substr(0, out->find(' '));
      const std::string expected = told == "held" || told == "done:printed" ? "1" : "0";
      EXPECT_EQ(out->substr(out->find(' ') + 1), expected) << "told " << told;
      EXPECT_NE(told, "full");
    }
  }
}

// A cancel on a full disk: the slip's own bytes make room for its record,
// and it is canceled for good. One that cannot be written (a folder made
// read-only) says so, and the slip stays held: it prints once the printer is
// ready. A new hold there is not kept.
TEST(JobKeeperOnAFullDisk, ACancelThatCannotBeWrittenSaysSo) {
  test::TempDir mountPoint("kc-small");
  const std::string root = mountPoint.str();
  struct Case {
    bool readOnly;
    const char* expected;  // the cancel, the job's state, a new hold, slips printed after the next start
  };
  for (const Case& c : {Case{false, "done canceled 0"}, Case{true, "unwritten held broken 1"}}) {
    const bool readOnly = c.readOnly;
    SCOPED_TRACE(readOnly ? "read-only" : "full");
    std::string why;
    auto out = onSmallDisk(
        root, 256 * 1024,
        [&] {
          const std::string folder = root + "/jobs";
          std::string result;
          {
            SmallRig rig(folder, false);
            if (!rig.keeper || rig.hold("t1").kind != JobAnswer::Kind::held) return std::string("not held");
            if (readOnly) {
              if (mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                return std::string("no remount");
            } else {
              fillBut(root, 0);
            }
            JobRecord r;
            Error e;
            const JobKeeper::Canceled canceled = rig.keeper->cancel("t1", r, &e);
            result = canceled == JobKeeper::Canceled::unwritten ? "unwritten"
                     : canceled == JobKeeper::Canceled::done    ? "done"
                                                                : "other";
            result += " " + std::string(jobStateName(rig.keeper->find("t1")->State));
            if (readOnly) result += " " + std::string(kindName(rig.hold("t2").kind));
          }
          if (readOnly) (void)mount(nullptr, root.c_str(), nullptr, MS_REMOUNT, nullptr);
          unfill(root);
          SmallRig next(folder, true);
          next.rounds(3);
          return result + " " + std::to_string(next.printers.count());
        },
        why);
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(*out, c.expected);
  }
}
#endif

}  // namespace
}  // namespace kc
