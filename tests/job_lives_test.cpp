// The lives of kept print jobs, one table against real printers: the ESC/POS
// stand-in (out of paper until paper is loaded) and a queue of the private
// CUPS scheduler (stopped with cupsdisable until cupsenable). The keeper runs
// on the real print functions with test clocks; its rounds are driven here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "job_keeper.h"
#include "os.h"
#include "support/escpos_printer.h"
#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t second = 1000;

// A printer of the table: not ready until told, and what came out of it.
struct Printer {
  virtual ~Printer() = default;
  virtual void aim(JobOrder& o) const = 0;
  virtual void setReady() = 0;
  virtual void setSilent() = 0;  // delivered, and then nothing is known
  // The slips that came out, in order, once there are `count` of them (or
  // after a bounded wait).
  virtual std::vector<std::string> slips(std::size_t count) const = 0;
  Outcome done = Outcome::printed;  // what a slip that came out is
  bool canBeSilent = true;
};

std::vector<std::string> waitFor(std::size_t count, const std::function<std::vector<std::string>()>& read) {
  std::vector<std::string> got = read();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       got.size() < count && std::chrono::steady_clock::now() < deadline; got = read())
    std::this_thread::sleep_for(20ms);
  return got;
}

struct EscposRow : Printer {
  test::EscposPrinter printer{[] {
    test::EscposPrinter::Options o;
    o.mode = test::EscposPrinter::Mode::outOfPaper;
    return o;
  }()};
  void aim(JobOrder& o) const override {
    o.ip = printer.ip();
    o.port = printer.port();
  }
  void setReady() override { printer.setMode(test::EscposPrinter::Mode::ready); }
  void setSilent() override { printer.setMode(test::EscposPrinter::Mode::silent); }
  std::vector<std::string> slips(std::size_t count) const override {
    return waitFor(count, [this] {
      std::vector<std::string> out;
      for (const std::string& p : printer.printed(0, 0ms))  // readiness checks print nothing
        if (!p.empty()) out.push_back(p);
      return out;
    });
  }
};

// A queue of its own for each case, stopped as cupsdisable leaves it; its
// jobs land in a folder beside the scheduler's socket.
struct CupsRow : Printer {
  std::string name;
  fs::path folder;
  CupsRow() {
    done = Outcome::sent;  // all a spooler knows
    canBeSilent = false;
    std::random_device rd;
    const std::string tag = std::to_string(rd() % 1000000000);
    name = "kc-held-" + tag;
    const std::string socket = getEnv("CUPS_SERVER").value_or("");
    folder = test::fromUtf8(socket.substr(0, socket.rfind('/')) + "/jobs/held-" + tag);
    fs::create_directories(folder);
    EXPECT_EQ(std::system(("lpadmin -p " + name + " -E -v kccapture:" + test::utf8(folder) +
                           " -m raw -o printer-is-shared=false 2>/dev/null && cupsdisable " + name)
                              .c_str()),
              0);
  }
  ~CupsRow() override {
    (void)std::system(("cancel -a " + name + " >/dev/null 2>&1; lpadmin -x " + name).c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void aim(JobOrder& o) const override { o.printer = name; }
  void setReady() override { EXPECT_EQ(std::system(("cupsenable " + name).c_str()), 0); }
  void setSilent() override {}
  std::vector<std::string> slips(std::size_t count) const override {
    return waitFor(count, [this] {
      // job-<CUPS job id>.bin: in the order the scheduler took them.
      std::vector<std::pair<long, std::string>> jobs;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("job-", 0) == 0) jobs.emplace_back(std::atol(n.c_str() + 4), test::readText(e.path()));
      }
      std::sort(jobs.begin(), jobs.end());
      std::vector<std::string> out;
      for (auto& j : jobs) out.push_back(std::move(j.second));
      return out;
    });
  }
};

struct Lives {
  test::TempDir dir;
  std::int64_t now = 1765843200000, mono = 5000;
  JobStore store;
  std::unique_ptr<JobKeeper> keeper;
  Printer& printer;

  Lives(Printer& p, JobStoreLimits limits = {}) : store(dir.str(), limits), printer(p) {
    EXPECT_FALSE(store.open(now));
    keeper = std::make_unique<JobKeeper>(
        store, keeperPrint(), [this] { return now; }, false, [this] { return mono; });
  }
  JobAnswer hold(std::string job, std::string data, std::int64_t keep = defaultKeep) {
    JobOrder o;
    printer.aim(o);
    o.job = std::move(job);
    o.data = std::move(data);
    o.hold = true;
    o.keep = keep;
    return keeper->submit(o);
  }
  // The next round of the keeper, `ms` later.
  void round(std::int64_t ms = 2 * second) {
    now += ms;
    mono += ms;
    keeper->step();
  }
  JobState state(std::string_view job) const { return keeper->find(job).value().State; }
};

using Kind = JobAnswer::Kind;

struct Row {
  const char* what;
  std::function<void(Lives&)> run;
  JobStoreLimits limits = {};
};

const Row rows[] = {
    {"held, then printed once the printer is ready; a repeat prints nothing",
     [](Lives& l) {
       JobAnswer held = l.hold("table-4:1", "2x soup\n");
       ASSERT_EQ(held.kind, Kind::held);
       EXPECT_FALSE(held.record.Reason.empty());
       l.round();
       EXPECT_EQ(l.state("table-4:1"), JobState::held);
       l.printer.setReady();
       l.round();
       EXPECT_EQ(l.state("table-4:1"), l.printer.done == Outcome::printed ? JobState::printed : JobState::sent);
       EXPECT_EQ(l.printer.slips(1), std::vector<std::string>{"2x soup\n"});
       JobAnswer again = l.hold("table-4:1", "2x soup\n");
       EXPECT_EQ(again.kind, Kind::repeat);
       l.round();
       EXPECT_EQ(l.keeper->find("table-4:1")->Attempts, 2);  // held at once, then printed
       EXPECT_EQ(l.printer.slips(0).size(), 1u);
     }},
    {"held, then expired: never printed",
     [](Lives& l) {
       ASSERT_EQ(l.hold("lunch", "soup\n", 5).kind, Kind::held);
       l.round(6 * second);
       EXPECT_EQ(l.state("lunch"), JobState::expired);
       l.printer.setReady();
       l.round();
       EXPECT_TRUE(l.printer.slips(0).empty());
     }},
    {"held, then canceled: never printed",
     [](Lives& l) {
       ASSERT_EQ(l.hold("t1", "soup\n").kind, Kind::held);
       JobRecord r;
       EXPECT_EQ(l.keeper->cancel("t1", r), JobKeeper::Canceled::done);
       l.printer.setReady();
       l.round();
       EXPECT_EQ(l.state("t1"), JobState::canceled);
       EXPECT_TRUE(l.printer.slips(0).empty());
     }},
    {"three held slips print in the order they came",
     [](Lives& l) {
       for (const char* id : {"k1", "k2", "k3"}) ASSERT_EQ(l.hold(id, std::string(id) + "\n").kind, Kind::held);
       l.printer.setReady();
       l.round();
       EXPECT_EQ(l.printer.slips(3), (std::vector<std::string>{"k1\n", "k2\n", "k3\n"}));
     }},
    {"the same id with other bytes is refused, and nothing held is touched",
     [](Lives& l) {
       ASSERT_EQ(l.hold("t1", "soup\n").kind, Kind::held);
       EXPECT_EQ(l.hold("t1", "fish\n").kind, Kind::conflict);
       l.printer.setReady();
       l.round();
       EXPECT_EQ(l.printer.slips(1), std::vector<std::string>{"soup\n"});
     }},
    {"past the limit a new hold is refused, the held ones print",
     [](Lives& l) {
       ASSERT_EQ(l.hold("t1", "one\n").kind, Kind::held);
       ASSERT_EQ(l.hold("t2", "two\n").kind, Kind::held);
       EXPECT_EQ(l.hold("t3", "three\n").kind, Kind::full);
       EXPECT_FALSE(l.keeper->find("t3"));
       l.printer.setReady();
       l.round();
       EXPECT_EQ(l.printer.slips(2), (std::vector<std::string>{"one\n", "two\n"}));
     },
     [] {
       JobStoreLimits limits;
       limits.maxHeld = 2;
       return limits;
     }()},
    {"a slip that may have printed is never sent again",
     [](Lives& l) {
       if (!l.printer.canBeSilent) return;  // a spooler hands the whole job on, or says why not
       ASSERT_EQ(l.hold("t1", "soup\n").kind, Kind::held);
       l.printer.setSilent();
       l.round();
       EXPECT_EQ(l.state("t1"), JobState::unknown);
       l.printer.setReady();
       for (int i = 0; i < 5; ++i) l.round();
       EXPECT_EQ(l.hold("t1", "soup\n").kind, Kind::repeat);
       EXPECT_EQ(l.keeper->find("t1")->Attempts, 2);
       EXPECT_EQ(l.printer.slips(1).size(), 1u);
     }},
};

class JobLives : public ::testing::TestWithParam<const char*> {};

TEST_P(JobLives, Table) {
  const std::string kind = GetParam();
  if (kind == "cups") {
    if (!getEnv("CUPS_SERVER")) GTEST_SKIP() << "no private CUPS scheduler (CUPS_SERVER) for this run";
#ifdef _WIN32
    // Wine's winspool shows every CUPS queue as ready (PRINTER_INFO_2 Status
    // 0) and cannot follow a job once CUPS has it: a stopped queue takes the
    // slip at once instead of the helper holding it.
    GTEST_SKIP() << "Wine shows a stopped CUPS queue as ready; the keeper's waiting is the same code";
#endif
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Printer> printer;
    if (kind == "cups")
      printer = std::make_unique<CupsRow>();
    else
      printer = std::make_unique<EscposRow>();
    Lives lives(*printer, row.limits);
    row.run(lives);
  }
}

INSTANTIATE_TEST_SUITE_P(Printers, JobLives, ::testing::Values("escpos", "cups"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace kc
