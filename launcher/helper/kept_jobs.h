// The kept print jobs as the helper opens them: by one process alone, and,
// while another helper keeps them, once that one lets go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "events.h"
#include "job_keeper.h"
#include "spooler_bound.h"

namespace kc {

constexpr std::string_view noKeptJobs = "print jobs cannot be kept on this computer";

// The kept jobs as a request finds them: the keeper, or why there is none.
struct JobsNow {
  std::shared_ptr<JobKeeper> keeper;
  std::string unavailable;  // "" when none are kept on this computer at all
};

// The store of kept print jobs in `folder` and its keeper, printing with
// `ops`; nothing when the folder cannot be used (said through `log`), and
// the helper then prints without keeping jobs. With `events`, the watcher
// shares the keeper's printer questions and hears, with the pages' streams,
// every change of a kept job.
std::shared_ptr<JobKeeper> keepJobs(const std::string& folder, const PrintOps& ops,
                                    std::function<void(std::string_view)> log,
                                    const std::shared_ptr<EventHub>& events = {});

// The kept jobs of a helper that may have to wait for them. While a newer
// helper takes over, the leaving one keeps the store until it has answered
// its last request (a held slip it takes in is written to the store on its
// way out); two keepers of one store would each print what the other holds.
// So the store is opened once the leaving helper has let go of it, and a
// request that needs it waits for that.
class JobsWhenFree {
 public:
  JobsWhenFree(std::string folder, PrintOps ops, std::function<void(std::string_view)> log,
               std::shared_ptr<EventHub> events = {});
  ~JobsWhenFree();
  JobsWhenFree(const JobsWhenFree&) = delete;
  JobsWhenFree& operator=(const JobsWhenFree&) = delete;

  // The keeper, waiting at most `wait` for the store to be free; without
  // it, why.
  JobsNow get(std::chrono::milliseconds wait);

  // This helper is asked to leave: its workers end after the slip in hand,
  // and a store not yet taken over is left to the newer helper.
  void leave();

  static constexpr std::string_view leaving =
      "this print helper is leaving for a newer one, which keeps the print jobs; ask again in a few seconds";
  // Said while the leaving helper still keeps the store.
  static constexpr std::string_view handingOver =
      "another print helper is still handing over the kept print jobs; ask again in a few seconds";
  static constexpr std::string_view manyWaiting =
      "another print helper is still handing over the kept print jobs, and many prints wait for them "
      "already; ask again in a few seconds";
  // Requests that wait for the store at once: each holds a connection's
  // place for as long as the wait, and the server has 64; the rest are
  // refused at once, so that /ping and plain prints keep their places.
  static constexpr std::size_t maxWaiting = 16;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool settled_ = false;
  std::size_t waiting_ = 0;
  std::shared_ptr<JobKeeper> keeper_;
  std::string unavailable_;
  std::thread opener_;
};

// How long a print that needs the kept jobs waits for a leaving helper to
// let go of them: longer than that helper's last print may take (a held
// spooler print replies within 44 s; its keeper's worker ends after the
// slip it prints), so that a print is never refused for a takeover.
constexpr std::chrono::seconds jobsPrintWait{60};
// /jobs only reads them: it says soon that they are not yet free.
constexpr std::chrono::seconds jobsReadWait{2};

}  // namespace kc
