#include "job_keeper.h"

#include <algorithm>
#include <random>

#include "digest.h"

namespace kc {

namespace {

// How often a printer with held jobs is asked whether it is ready: often
// while a waiter is fixing it, then calmly.
constexpr std::int64_t firstPolls = 2000;
constexpr std::int64_t laterPolls = 10000;
constexpr std::int64_t quickWhile = 60000;

std::int64_t wallClock() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

KeeperPrint keeperPrint() {
  return {[](const std::string& printer) { return printerStatus(printer); },
          [](std::string_view ip, std::int64_t port) { return tcpStatus(ip, port); },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait) {
            return rawPrintConfirmed(printer, data, wait);
          },
          [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait) {
            return sendTCPConfirmed(ip, port, data, wait);
          },
          [](const std::string& printer, std::string_view data) { return plainResult(rawPrint(printer, data)); },
          [](std::string_view ip, std::int64_t port, std::string_view data) { return sendTCP(ip, port, data); }};
}

PrintResult plainResult(const Error& e) {
  return e ? PrintResult{Outcome::failed, *e, true} : PrintResult{Outcome::sent, {}, true};
}

JobKeeper::JobKeeper(JobStore& store, KeeperPrint print, Clock clock, bool worker)
    : store_(store), print_(std::move(print)), clock_(clock ? std::move(clock) : Clock(wallClock)) {
  if (worker) worker_ = std::thread([this] { run(); });
}

JobKeeper::~JobKeeper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::string JobKeeper::target(const JobRecord& r) {
  return r.IP.empty() ? "printer " + r.Printer : "ip " + r.IP + ":" + itoa(std::uint64_t(r.Port));
}

bool JobKeeper::waitingFor(const std::string& t, const std::string& except) const {
  for (const JobRecord& r : store_.waiting())
    if (r.Held && r.Job != except && target(r) == t) return true;
  return false;
}

std::string JobKeeper::makeId() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return "h-" + itoa(std::uint64_t(clock_())) + "-" + itoa(++made_) + "-" + itoa(random() % 1000000);
}

PrintResult JobKeeper::printNow(const JobRecord& r, std::string_view data, std::chrono::milliseconds wait) {
  if (!r.IP.empty()) return print_.sendTCPConfirmed(r.IP, r.Port, data, wait);
  return print_.rawPrintConfirmed(r.Printer, data, wait);
}

// The record after an attempt: held again when nothing was sent and the job
// may still wait, else ended for good.
Error JobKeeper::finish(JobRecord& r, const PrintResult& result, bool mayHoldAgain) {
  r.Updated = clock_();
  r.Reason = result.reason;
  switch (result.outcome) {
    case Outcome::printed: r.State = JobState::printed; break;
    case Outcome::sent: r.State = JobState::sent; break;
    case Outcome::unknown:
      r.State = JobState::unknown;
      r.Sent = true;
      break;
    case Outcome::failed:
      r.Sent = r.Sent || result.sent;
      r.State = mayHoldAgain && !result.sent ? JobState::held : JobState::failed;
      break;
  }
  return store_.update(r);
}

JobAnswer JobKeeper::submit(JobOrder order) {
  JobAnswer answer;
  if (order.hold) order.confirm = true;
  const std::string digest = sha256Hex(order.data);
  const std::int64_t now = clock_();

  JobRecord r;
  r.Printer = order.ip.empty() ? order.printer : std::string();
  r.IP = order.ip;
  r.Port = order.ip.empty() ? 0 : order.port;
  r.Created = r.Updated = now;
  r.Held = order.hold;
  r.Digest = digest;
  r.Size = std::int64_t(order.data.size());
  r.Attempts = 1;
  bool printHere = true;
  {
    std::lock_guard lock(mu_);
    if (!order.job.empty()) {
      if (auto old = store_.find(order.job)) {
        // A job that failed before anything was sent, and was not held, is
        // simply asked again.
        const bool again = old->State == JobState::failed && !old->Sent && !old->Held;
        if (!again) {
          if (old->Printer != r.Printer || old->IP != r.IP || old->Port != r.Port || old->Digest != digest) {
            answer.kind = JobAnswer::Kind::conflict;
            answer.message = "job " + order.job + " was asked before with another printer or other data";
            return answer;
          }
          answer.kind = JobAnswer::Kind::repeat;
          answer.record = *old;
          return answer;
        }
      }
    }
    r.Job = order.job.empty() ? makeId() : order.job;
    if (order.hold) {
      r.State = JobState::held;
      r.Expires = now + std::clamp<std::int64_t>(order.keep, 0, maxKeep) * 1000;
      r.Attempts = 0;
      const std::string t = target(r);
      const bool behind = busy_.count(t) > 0 || waitingFor(t, r.Job);
      if (behind) r.Reason = "waiting behind the held slips of this printer";
      JobStore::Added added = store_.add(r, order.data);
      if (added.full) {
        answer.kind = JobAnswer::Kind::full;
        answer.message = "too many slips are held already";
        return answer;
      }
      if (added.error) {
        answer.kind = JobAnswer::Kind::broken;
        answer.message = "the slip could not be kept: " + *added.error;
        return answer;
      }
      r = added.record;
      if (behind) {
        polls_.try_emplace(t, Poll{now, now});
        answer.kind = JobAnswer::Kind::held;
        answer.record = r;
        changed_ = true;
        wake_.notify_all();
        return answer;
      }
      busy_.insert(t);
      r.State = JobState::printing;
      r.Attempts = 1;
      if (Error e = store_.update(r)) printHere = false;
    } else {
      // On disk before a byte is sent: a helper killed while printing never
      // sends it again.
      r.State = JobState::printing;
      if (!order.job.empty()) {
        JobStore::Added added = store_.add(r, order.data);
        if (added.error) {
          answer.kind = JobAnswer::Kind::broken;
          answer.message = "the job could not be recorded: " + *added.error;
          return answer;
        }
        r = added.record;
      }
    }
  }

  PrintResult result;
  if (!printHere) {
    result = {Outcome::failed, "the job could not be recorded", false};
  } else if (order.confirm) {
    result = printNow(r, order.data, order.wait);
  } else {
    // A plain print says only whether every byte was handed over; when it
    // fails, some may have been.
    result =
        r.IP.empty() ? print_.rawPrint(r.Printer, order.data) : plainResult(print_.sendTCP(r.IP, r.Port, order.data));
    if (result.outcome != Outcome::sent) answer.error = result.reason;
  }
  answer.result = result;
  if (order.job.empty() && !order.hold) return answer;

  std::lock_guard lock(mu_);
  Error kept = finish(r, result, order.hold);
  answer.record = r;
  if (order.hold) {
    const std::string t = target(r);
    busy_.erase(t);
    if (r.State == JobState::held && kept) {
      // Not printed, and not on disk as held again: the page must not be
      // told that it is kept.
      answer.kind = JobAnswer::Kind::broken;
      answer.message = "the slip could not be kept: " + *kept;
      return answer;
    }
    if (r.State == JobState::held) {
      polls_.try_emplace(t, Poll{clock_(), clock_() + firstPolls});
      answer.kind = JobAnswer::Kind::held;
      changed_ = true;
      wake_.notify_all();
      return answer;
    }
    changed_ = true;
    wake_.notify_all();
  }
  return answer;
}

JobKeeper::Canceled JobKeeper::cancel(std::string_view job, JobRecord& record) {
  std::lock_guard lock(mu_);
  auto r = store_.find(job);
  if (!r) return Canceled::unknown;
  record = *r;
  if (r->State != JobState::held) return Canceled::notHeld;
  r->State = JobState::canceled;
  r->Reason = "canceled";
  r->Updated = clock_();
  if (store_.update(*r)) return Canceled::notHeld;
  record = *r;
  return Canceled::done;
}

bool JobKeeper::ready(const JobRecord& r) {
  PrinterStatus s = r.IP.empty() ? print_.printerStatus(r.Printer) : print_.tcpStatus(r.IP, r.Port);
  // Unknown is tried: the print asks again itself and sends nothing to a
  // printer that is not ready.
  return !s.error && s.state != Readiness::notReady;
}

std::int64_t JobKeeper::step() {
  std::int64_t due = clock_() + laterPolls;
  // Held jobs of each printer in the order they came; printers in the order
  // of their first job.
  std::vector<std::pair<std::string, std::vector<JobRecord>>> printers;
  {
    std::lock_guard lock(mu_);
    const std::int64_t now = clock_();
    store_.prune(now);
    for (JobRecord& r : store_.waiting()) {
      if (r.State != JobState::held) continue;
      const std::string t = target(r);
      if (busy_.count(t)) continue;
      if (r.Expires != 0 && r.Expires <= now) {
        r.State = JobState::expired;
        r.Reason = "not printed in time: it will not print";
        r.Updated = now;
        (void)store_.update(r);
        continue;
      }
      if (r.Expires != 0) due = std::min(due, r.Expires);
      auto it = std::find_if(printers.begin(), printers.end(), [&](const auto& p) { return p.first == t; });
      if (it == printers.end()) it = printers.insert(printers.end(), {t, {}});
      it->second.push_back(std::move(r));
    }
    for (auto it = polls_.begin(); it != polls_.end();) {
      bool has = std::any_of(printers.begin(), printers.end(), [&](const auto& p) { return p.first == it->first; });
      it = has || busy_.count(it->first) ? std::next(it) : polls_.erase(it);
    }
    std::erase_if(printers, [&](auto& p) {
      Poll& poll = polls_.try_emplace(p.first, Poll{now, now}).first->second;
      // A round is never further off than the calm interval: further means
      // the clock was set back, and the printer is asked now.
      if (poll.next > now + laterPolls) poll = Poll{now, now};
      if (poll.next > now) {
        due = std::min(due, poll.next);
        return true;
      }
      busy_.insert(p.first);
      return false;
    });
  }

  for (auto& [t, jobs] : printers) {
    if (ready(jobs.front())) {
      for (JobRecord& queued : jobs) {
        std::unique_lock lock(mu_);
        auto current = store_.find(queued.Job);  // canceled meanwhile?
        if (!current || current->Seq != queued.Seq || current->State != JobState::held) continue;
        JobRecord r = *current;
        r.State = JobState::printing;
        r.Attempts += 1;
        r.Updated = clock_();
        // On disk before a byte is sent.
        if (store_.update(r)) break;
        lock.unlock();
        auto data = store_.data(r);
        // Printing itself takes no lock.
        PrintResult result = data ? printNow(r, *data, defaultConfirmWait)
                                  : PrintResult{Outcome::failed, "the slip's data was lost", false};
        lock.lock();
        (void)finish(r, result, data.has_value());
        if (r.State == JobState::held) break;  // not ready after all: the rest wait too
      }
    }
    std::lock_guard lock(mu_);
    busy_.erase(t);
    const std::int64_t now = clock_();
    Poll& poll = polls_[t];
    poll.next = now + (now - poll.since < quickWhile ? firstPolls : laterPolls);
    due = std::min(due, poll.next);
  }
  return due;
}

void JobKeeper::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // A job held while the round ran is not missed: the flag stays set.
    changed_ = false;
    lock.unlock();
    const std::int64_t due = step();
    lock.lock();
    const std::int64_t left = std::clamp<std::int64_t>(due - clock_(), 10, laterPolls);
    wake_.wait_for(lock, std::chrono::milliseconds(left), [this] { return stop_ || changed_; });
  }
}

}  // namespace kc
