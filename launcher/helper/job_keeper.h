// The print jobs the helper keeps for pages: a job asked twice prints once,
// a held slip waits on disk for its printer and prints, confirmed, in the
// order it came, and a job whose bytes may have reached a printer is never
// sent again by the helper. Held jobs print on a few worker threads, one
// printer at a time each, so that a slow printer delays only its own slips.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "job_store.h"
#include "print.h"

namespace kc {

// What the keeper prints with. The helper gives it the spooler calls bounded
// as its routes print (print functions of its own, since this layer is below
// the routes'); keeperPrint() is print.h's as they are, unbounded, for tests
// and benchmarks. Each print asks `mayStart` right before the first byte of
// the slip goes out (once connected, and for a confirmed print once the
// printer was found ready): the keeper records then that the slip may be
// going, and when it cannot, the print sends nothing.
struct KeeperPrint {
  std::function<PrinterStatus(const std::string& printer)> printerStatus;
  std::function<PrinterStatus(std::string_view ip, std::int64_t port)> tcpStatus;
  std::function<PrintResult(const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                            const SendGate& mayStart)>
      rawPrintConfirmed;
  std::function<PrintResult(std::string_view ip, std::int64_t port, std::string_view data,
                            std::chrono::milliseconds wait, const SendGate& mayStart)>
      sendTCPConfirmed;
  // A plain print: sent, failed (with whether some of it may have gone out)
  // or unknown.
  std::function<PrintResult(const std::string& printer, std::string_view data, const SendGate& mayStart)> rawPrint;
  std::function<PrintResult(std::string_view ip, std::int64_t port, std::string_view data, const SendGate& mayStart)>
      sendTCP;
};
KeeperPrint keeperPrint();

// What a plain print's error says of it: sent without one; with one,
// failed, and some of it may have gone out.
PrintResult plainResult(const Error& e);
// A plain spooler print that asks its gate right before the first byte:
// failed with nothing sent when it failed before the gate let it go.
PrintResult plainResult(const std::function<Error(const SendGate& mayStart)>& print, const SendGate& mayStart);

// How long a held job may wait, in seconds.
constexpr std::int64_t defaultKeep = 900;
constexpr std::int64_t maxKeep = 86400;
// Threads that print held jobs at most, each one printer's at a time: as
// many as a shop has printers, so that printers that answer nothing or take
// the whole confirm wait leave workers for the others.
constexpr std::size_t maxKeeperWorkers = 16;

struct JobOrder {
  std::string job;  // "" when the page gave none (a held job then gets one)
  std::string printer;
  std::string ip;
  std::int64_t port = 0;  // with ip: 9100 to 9109
  std::string data;
  bool confirm = false;
  bool hold = false;  // implies confirm
  std::int64_t keep = defaultKeep;
  std::chrono::milliseconds wait = defaultConfirmWait;
};

struct JobAnswer {
  enum class Kind {
    done,      // printed (or not) now: result
    held,      // kept to print later: record
    repeat,    // the same job was asked before: record as it stands
    conflict,  // the id is taken by another printer, other bytes or other options: error
    full,      // no room to hold it: error, nothing kept
    broken,    // it could not be kept (the disk): error, nothing printed
  };
  Kind kind = Kind::done;
  JobRecord record;
  PrintResult result;  // done: what became of the slip
  Error error;         // done without confirm: printing's message
  std::string message;
};

class JobKeeper {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds

  // The store must be open. `clock` gives the time of day (since 1970 UTC)
  // for the records; `steady` a time that never goes back, which schedules
  // the rounds and ends a held job's keep whatever the time of day does (by
  // default the given clock when there is one, for tests, else the system's
  // steady clock). With `worker` false no thread runs: step() drives the
  // held jobs (tests, with their own clocks).
  JobKeeper(JobStore& store, KeeperPrint print, Clock clock = {}, bool worker = true, Clock steady = {});
  ~JobKeeper();  // stop(), then waits for the workers
  JobKeeper(const JobKeeper&) = delete;
  JobKeeper& operator=(const JobKeeper&) = delete;

  JobAnswer submit(JobOrder order);

  // Told what pages see of a job (find(), list()) each time that changes:
  // held, printing (in hand, before the disk says so), its end. `gone`: the
  // job is no longer known (a slip withdrawn, a plain job that could not be
  // recorded), and `r` is its last record. Under the keeper's lock: it must
  // be quick and never call back.
  using Observer = std::function<void(const JobRecord& r, bool gone)>;
  void observe(Observer o);

  // Any thread, returns at once: each worker ends its turn after the slip it
  // is printing and then ends; held jobs stay on disk for the next start.
  void stop();

  // As pages see them: a job being tried is printing.
  std::optional<JobRecord> find(std::string_view job) const;
  std::vector<JobRecord> list() const;

  enum class Canceled { done, unknown, notHeld, unwritten };
  // A held job is canceled; one that is printing or has ended is not.
  // Unwritten: it could not be recorded as canceled (`why`), and stays held.
  Canceled cancel(std::string_view job, JobRecord& record, Error* why = nullptr);

  // One round on the calling thread: expires what waited too long, asks the
  // readiness of each printer whose turn it is and prints its held jobs in
  // order. Returns when the next round is due (on the steady clock).
  std::int64_t step();

 private:
  struct Poll {
    std::int64_t since = 0;  // since when the printer has held jobs (steady)
    std::int64_t next = 0;
  };
  // A printer's turn: its held jobs in the order they came.
  struct Turn {
    std::string target;
    std::vector<JobRecord> jobs;
  };
  static std::string target(const JobRecord& r);
  bool waitingFor(const std::string& target, const std::string& except) const;
  // One try of a kept job, in hand (its record as it will be while it
  // prints). The record says printing on disk from the moment its first
  // byte may go out; a record not yet kept (a plain job) is kept then.
  struct Try {
    PrintResult result;
    bool started = false;  // the gate let the slip go
    Error unwritten;       // why the gate could not: the record
  };
  Try attempt(JobRecord& r, std::string_view data, bool confirm, std::chrono::milliseconds wait);
  std::optional<JobRecord> findLocked(std::string_view job) const;
  [[nodiscard]] Error finish(JobRecord& r, const PrintResult& result, bool mayHoldAgain, bool started);
  bool ready(const JobRecord& r);
  bool expired(const JobRecord& r, std::int64_t wall, std::int64_t steady);
  std::vector<Turn> takeTurns(std::size_t most, std::int64_t& due, bool& more);
  void takeTurn(Turn& turn);
  std::string makeId();
  void startWorker();
  void run();
  void told(const JobRecord& r) const;

  JobStore& store_;
  KeeperPrint print_;
  Clock clock_;
  Clock steady_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::set<std::string> busy_;  // printers a thread is printing held jobs on
  // Jobs being tried, as pages see them (printing), whatever the disk says
  // until their first byte may go out.
  std::map<std::string, JobRecord, std::less<>> inHand_;
  std::map<std::string, Poll> polls_;  // printers with held jobs
  // When each held job's keep ends in this run, on the steady clock.
  std::map<std::string, std::int64_t, std::less<>> deadlines_;
  std::uint64_t made_ = 0;
  std::uint64_t changes_ = 0;  // counts holds, releases and ended turns: a worker waits for the next
  bool stop_ = false;
  bool workers_ = false;  // threads print held jobs (else step() does)
  std::vector<std::thread> threads_;
  Observer observer_;
};

}  // namespace kc
