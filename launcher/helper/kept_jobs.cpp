#include "kept_jobs.h"

#include <optional>
#include <utility>

#include "job_store.h"
#include "os.h"

namespace kc {

namespace {

struct KeptJobs {
  // Given up last: the keeper and the store are gone before another helper
  // may open the store.
  std::unique_ptr<FileLock> lock;
  JobStore store;
  std::optional<JobKeeper> keeper;
  KeptJobs(std::unique_ptr<FileLock> hold, const std::string& folder, std::function<void(std::string_view)> log)
      : lock(std::move(hold)), store(folder, JobStoreLimits{}, std::move(log)) {}
};

// The hold that makes one process the keeper of the store: beside the
// folder, so that the store never sees it as a file of its own.
std::string keeperLock(const std::string& folder) { return folder + ".lock"; }

// Every change of a kept job goes to the watcher and the pages' streams.
void watchJobs(JobKeeper& keeper, const std::shared_ptr<EventHub>& events) {
  // The job's own event first, then what it changes of its printer.
  keeper.observe([events](const JobRecord& r, bool gone) {
    events->job(r, gone);
    events->watch().job(r, gone);
  });
  std::vector<JobRecord> waiting;
  for (const JobRecord& r : keeper.list())
    if (r.State == JobState::held || r.State == JobState::printing) waiting.push_back(r);
  for (const JobRecord& r : waiting) events->watch().job(r);
  events->known(waiting);
}

enum class Opened { kept, busy, failed };

Opened openKept(const std::string& folder, const PrintOps& ops, const std::function<void(std::string_view)>& log,
                std::shared_ptr<JobKeeper>& out, const std::shared_ptr<EventHub>& events, std::string* why = nullptr) {
  if (folder.empty() || !isAbsolutePath(folder)) {
    if (log) log("print jobs are not kept: this user has no data folder");
    if (why) *why = std::string(noKeptJobs) + ": this user has no data folder";
    return Opened::failed;
  }
  (void)makePrivateDirs(parentPath(folder));
  Error unusable;
  auto hold = tryLockFile(keeperLock(folder), &unusable);
  if (!hold && unusable) {
    // Not another helper: a hold file that cannot be opened (another
    // owner, wrong modes) keeps every start from keeping jobs until fixed.
    if (log) log("print jobs are not kept: " + *unusable);
    if (why) *why = std::string(noKeptJobs) + ": " + *unusable;
    return Opened::failed;
  }
  if (!hold) return Opened::busy;
  auto kept = std::make_shared<KeptJobs>(std::move(hold), folder, log);
  using namespace std::chrono;
  const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (Error e = kept->store.open(now)) {
    if (log) log("print jobs are not kept: " + *e);
    if (why) *why = std::string(noKeptJobs) + ": " + *e;
    return Opened::failed;
  }
  KeeperPrint print = keeperPrintOf(ops);
  // The watcher and the kept jobs ask the printers as one.
  if (events) print = events->watch().share(std::move(print));
  kept->keeper.emplace(kept->store, std::move(print));
  if (events) watchJobs(*kept->keeper, events);
  out = std::shared_ptr<JobKeeper>(kept, &*kept->keeper);
  return Opened::kept;
}

}  // namespace

JobsWhenFree::JobsWhenFree(std::string folder, PrintOps ops, std::function<void(std::string_view)> log,
                           std::shared_ptr<EventHub> events) {
  std::shared_ptr<JobKeeper> kept;
  std::string why;
  Opened first = openKept(folder, ops, log, kept, events, &why);
  if (first != Opened::busy) {
    keeper_ = std::move(kept);
    unavailable_ = std::move(why);
    settled_ = true;
    return;
  }
  if (log) log("print jobs: another helper keeps them; they are taken over once it lets go");
  try {
    opener_ = std::thread([this, folder, ops, log, events] {
      std::unique_lock<std::mutex> l(m_);
      while (!stopping_) {
        if (cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return stopping_; })) break;
        l.unlock();
        std::shared_ptr<JobKeeper> opened;
        std::string reason;
        Opened o = openKept(folder, ops, log, opened, events, &reason);
        l.lock();
        if (stopping_) break;  // leaving: the store opened just now goes with `opened`
        if (o != Opened::busy) {
          keeper_ = std::move(opened);
          unavailable_ = std::move(reason);
          settled_ = true;
          cv_.notify_all();
          break;
        }
      }
    });
  } catch (...) {
    // No thread to wait with (a PC short of memory): this helper serves
    // without kept jobs rather than end.
    if (log) log("print jobs are not kept: no thread to wait for the other helper");
    unavailable_ = std::string(noKeptJobs) + ": no thread to wait for the other print helper";
    settled_ = true;
  }
}

JobsWhenFree::~JobsWhenFree() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (opener_.joinable()) opener_.join();
}

JobsNow JobsWhenFree::get(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(m_);
  if (!settled_ && waiting_ >= maxWaiting) return {nullptr, std::string(manyWaiting)};
  ++waiting_;
  cv_.wait_for(l, wait, [this] { return settled_; });
  --waiting_;
  if (!settled_) return {nullptr, std::string(handingOver)};
  return {keeper_, unavailable_};
}

void JobsWhenFree::leave() {
  std::shared_ptr<JobKeeper> kept;
  {
    std::lock_guard<std::mutex> l(m_);
    kept = keeper_;
    if (!settled_) {
      stopping_ = true;
      settled_ = true;
      unavailable_ = std::string(leaving);
    }
  }
  cv_.notify_all();
  if (kept) kept->stop();
}

std::shared_ptr<JobKeeper> keepJobs(const std::string& folder, const PrintOps& ops,
                                    std::function<void(std::string_view)> log,
                                    const std::shared_ptr<EventHub>& events) {
  std::shared_ptr<JobKeeper> kept;
  if (openKept(folder, ops, log, kept, events) == Opened::busy && log)
    log("print jobs are not kept: another helper keeps them");
  return kept;
}

}  // namespace kc
