// The printers the helper watches: those with held slips and those a page
// watches through its event stream. Each is asked its readiness (the same
// question as /status) on a calm schedule, never twice at once and never
// while the helper prints to it; the answers the kept jobs get when they ask
// before printing count as the watcher's own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "job_keeper.h"
#include "job_store.h"
#include "print.h"

namespace kc {

// Printers watched at most by one helper: past that a page's stream is
// refused.
constexpr std::size_t maxWatched = 16;
// How often a watched printer is asked, and how often one that answered
// nothing or could not be reached.
constexpr std::int64_t watchEvery = 3000;
constexpr std::int64_t watchSilentEvery = 10000;
// Threads that ask at most, each one printer at a time: a thread is added
// only when every other is out with a question, so that printers that hang
// for their whole limit never hold up the others' rounds.
constexpr std::size_t watchAskers = maxWatched;

// A spooler printer by name, or a network printer at ip:port.
struct PrinterKey {
  std::string printer;
  std::string ip;
  std::int64_t port = 0;
  auto operator<=>(const PrinterKey&) const = default;
  bool operator==(const PrinterKey&) const = default;
  // The printer of a job.
  static PrinterKey of(const JobRecord& r);
  // "Kitchen", or "192.168.1.50:9100": how a person names it.
  std::string label() const;
};

struct PrinterState {
  PrinterKey key;
  Readiness state = Readiness::unknown;
  std::string reason;
  std::int64_t held = 0;    // slips held for it
  std::int64_t oldest = 0;  // when the oldest of them was held (ms since 1970), 0 without
  // False once nothing watches it any longer: its last word.
  bool watched = true;
  bool operator==(const PrinterState&) const = default;
  // Not asked yet.
  static PrinterState unknown(PrinterKey k) {
    PrinterState s;
    s.key = std::move(k);
    return s;
  }
};

// How the watcher asks (the routes' bounded calls in the product).
struct WatchAsk {
  std::function<PrinterStatus(const std::string& printer)> printerStatus;
  std::function<PrinterStatus(std::string_view ip, std::int64_t port)> tcpStatus;
};

class PrinterWatch {
 public:
  using Clock = std::function<std::int64_t()>;  // steady milliseconds
  using Changed = std::function<void(const PrinterState&)>;

  // `changed` is told every change of a watched printer's state, in order,
  // under the watcher's lock (it must not call back). With `thread` false
  // nothing asks by itself: step() does (tests); else a few threads ask.
  PrinterWatch(WatchAsk ask, Changed changed, bool thread = true, Clock steady = {});
  ~PrinterWatch();  // stop(), then waits for the asking threads
  PrinterWatch(const PrinterWatch&) = delete;
  PrinterWatch& operator=(const PrinterWatch&) = delete;

  // The kept jobs' calls, sharing the watcher's questions: a readiness
  // question while another is out for that printer waits for its answer,
  // and each answer, and each print while it runs, is the watcher's too.
  KeeperPrint share(KeeperPrint p);

  // A page watches these printers (counted per page); false, and nothing
  // watched, when that would take the watched printers past maxWatched.
  bool watch(const std::vector<PrinterKey>& keys);
  void unwatch(const std::vector<PrinterKey>& keys);

  // A kept job changed (the keeper's observer): held slips are counted;
  // one `gone` is no longer known.
  void job(const JobRecord& r, bool gone = false);

  // The watched printers, in key order.
  std::vector<PrinterState> states() const;

  // One round on the calling thread: asks the printers that are due, one at
  // a time. Returns when the next is due.
  std::int64_t step();
  void stop();

 private:
  struct Watched {
    explicit Watched(PrinterKey k) : state(PrinterState::unknown(std::move(k))) {}
    PrinterState state;
    std::size_t pages = 0;  // streams that watch it
    std::int64_t next = 0;  // when it is asked next (steady)
    bool asking = false;    // a question is out
    std::size_t printing = 0;
    std::uint64_t answers = 0;  // counts answers, so that a waiter sees a new one
    PrinterStatus last;         // the latest answer, as it came
  };
  bool watchedLocked(const Watched& w) const { return w.pages > 0 || w.state.held > 0; }
  void answered(Watched& w, const PrinterStatus& s, std::int64_t now);
  void publish(Watched& w, PrinterState before);
  PrinterStatus ask(const PrinterKey& key);
  PrinterStatus shared(const PrinterKey& key);
  void forget(const PrinterKey& key);
  Watched& entry(const PrinterKey& key);
  void run();
  void spawnLocked();

  WatchAsk ask_;
  Changed changed_;
  Clock steady_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<PrinterKey, Watched> watched_;
  struct HeldJob {
    PrinterKey key;
    std::int64_t created = 0;
  };
  std::map<std::string, HeldJob, std::less<>> held_;  // held jobs by id
  // Printers let go lately, with their last answer and when they may be
  // asked again: a page that watches one anew (a stream that reconnects,
  // however often) gets that answer and never an early question.
  struct Recent {
    PrinterState state;
    PrinterStatus last;
    std::int64_t next = 0;
  };
  std::map<PrinterKey, Recent> recent_;
  bool stop_ = false;
  std::size_t idle_ = 0;  // threads waiting for a printer to be due
  std::vector<std::thread> threads_;
};

}  // namespace kc
