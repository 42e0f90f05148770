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

std::int64_t steadyClock() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

KeeperPrint keeperPrint() {
  return {[](const std::string& printer) { return printerStatus(printer); },
          [](std::string_view ip, std::int64_t port) { return tcpStatus(ip, port); },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
             const SendGate& mayStart) { return rawPrintConfirmed(printer, data, wait, mayStart); },
          [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait,
             const SendGate& mayStart) { return sendTCPConfirmed(ip, port, data, wait, mayStart); },
          [](const std::string& printer, std::string_view data, const SendGate& mayStart) {
            return plainResult([&](const SendGate& gate) { return rawPrint(printer, data, gate); }, mayStart);
          },
          [](std::string_view ip, std::int64_t port, std::string_view data, const SendGate& mayStart) {
            return sendTCPPlain(ip, port, data, mayStart);
          }};
}

PrintResult plainResult(const Error& e) {
  return e ? PrintResult{Outcome::failed, *e, true} : PrintResult{Outcome::sent, {}, true};
}

PrintResult plainResult(const std::function<Error(const SendGate& mayStart)>& print, const SendGate& mayStart) {
  bool started = false;
  Error e = print([&] {
    started = !mayStart || mayStart();
    return started;
  });
  return e ? PrintResult{Outcome::failed, *e, started} : PrintResult{Outcome::sent, {}, true};
}

JobKeeper::JobKeeper(JobStore& store, KeeperPrint print, Clock clock, bool worker, Clock steady)
    : store_(store),
      print_(std::move(print)),
      clock_(clock ? clock : Clock(wallClock)),
      steady_(steady  ? std::move(steady)
              : clock ? clock
                      : Clock(steadyClock)),
      workers_(worker) {
  std::lock_guard lock(mu_);
  startWorker();
}

JobKeeper::~JobKeeper() {
  stop();
  for (std::thread& t : threads_) t.join();
}

// Under mu_: one worker more, when there may be. A PC short of threads or
// memory gives none: the workers there are take every turn, and with none
// yet the next held slip tries again.
void JobKeeper::startWorker() {
  if (!workers_ || stop_ || threads_.size() >= maxKeeperWorkers) return;
  try {
    threads_.emplace_back([this] { run(); });
  } catch (...) {
  }
}

void JobKeeper::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;  // from now on no worker starts another
  }
  wake_.notify_all();
}

void JobKeeper::observe(Observer o) {
  std::lock_guard lock(mu_);
  observer_ = std::move(o);
}

// Under mu_, once the job's record and its hand are as they now stay: what
// pages would read of it, never a step between.
void JobKeeper::told(const JobRecord& last) const {
  if (!observer_) return;
  if (auto r = findLocked(last.Job))
    observer_(*r, false);
  else
    observer_(last, true);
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

std::optional<JobRecord> JobKeeper::findLocked(std::string_view job) const {
  if (auto it = inHand_.find(job); it != inHand_.end()) return it->second;
  return store_.find(job);
}

std::optional<JobRecord> JobKeeper::find(std::string_view job) const {
  std::lock_guard lock(mu_);
  return findLocked(job);
}

std::vector<JobRecord> JobKeeper::list() const {
  std::lock_guard lock(mu_);
  std::vector<JobRecord> out = store_.list();
  std::set<std::string, std::less<>> listed;
  for (JobRecord& r : out) {
    listed.insert(r.Job);
    if (auto it = inHand_.find(r.Job); it != inHand_.end()) r = it->second;
  }
  // A plain job that has not begun to go out is kept only once it does:
  // the newest of all.
  std::vector<JobRecord> fresh;
  for (const auto& [id, r] : inHand_)
    if (!listed.count(id)) fresh.push_back(r);
  out.insert(out.begin(), fresh.begin(), fresh.end());
  return out;
}

JobKeeper::Try JobKeeper::attempt(JobRecord& r, std::string_view data, bool confirm, std::chrono::milliseconds wait) {
  Try t;
  // Asked by the print (on whichever thread prints) while this call waits
  // for it.
  SendGate gate = [&] {
    std::lock_guard lock(mu_);
    if (t.started) return true;
    JobRecord next = r;
    next.Updated = clock_();
    if (next.Seq != 0) {
      t.unwritten = store_.update(next);
    } else {
      JobStore::Added added = store_.add(next, {});
      t.unwritten = added.error;
      if (!t.unwritten) next = added.record;
    }
    if (t.unwritten) return false;
    r = next;
    inHand_[r.Job] = r;
    t.started = true;
    told(r);
    return true;
  };
  if (confirm)
    t.result = r.IP.empty() ? print_.rawPrintConfirmed(r.Printer, data, wait, gate)
                            : print_.sendTCPConfirmed(r.IP, r.Port, data, wait, gate);
  else
    t.result = r.IP.empty() ? print_.rawPrint(r.Printer, data, gate) : print_.sendTCP(r.IP, r.Port, data, gate);
  // A print that went out without asking is recorded as well as it can be
  // now, and its outcome stands.
  if (!t.started && (t.result.outcome != Outcome::failed || t.result.sent)) {
    (void)gate();
    t.started = true;
    t.unwritten.reset();
  }
  return t;
}

// The record after a try: held again when nothing was sent and the job may
// still wait, else ended for good. A record that cannot be written keeps its
// outcome in memory, and one that would wait again after its slip began to
// go out has failed: this run never tries it again, and the disk still says
// printing. A try whose slip never began to go out left the disk as it was:
// held, which it stays, or (a plain job) nothing, and it is kept as failed
// now if it can be.
Error JobKeeper::finish(JobRecord& r, const PrintResult& result, bool mayHoldAgain, bool started) {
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
  if (!started && r.Seq == 0) {
    JobStore::Added added = store_.add(r, {});
    if (!added.error) r = added.record;
    return std::nullopt;
  }
  Error e = store_.update(r);
  if (!e) return e;
  if (!started && r.State == JobState::held) {
    store_.settle(r, *e);
    return std::nullopt;
  }
  if (r.State == JobState::held) {
    r.State = JobState::failed;
    r.Reason = "the slip could not be kept: " + *e;
  }
  store_.settle(r, *e);
  return e;
}

JobAnswer JobKeeper::submit(JobOrder order) {
  JobAnswer answer;
  if (order.hold) order.confirm = true;
  const std::string digest = sha256Hex(order.data);
  const std::int64_t now = clock_();
  const std::int64_t mono = steady_();

  JobRecord r;
  r.Printer = order.ip.empty() ? order.printer : std::string();
  r.IP = order.ip;
  r.Port = order.ip.empty() ? 0 : order.port;
  r.Created = r.Updated = now;
  r.Held = order.hold;
  r.Digest = digest;
  r.Size = std::int64_t(order.data.size());
  r.Attempts = 1;
  const bool kept = order.hold || !order.job.empty();
  {
    std::lock_guard lock(mu_);
    if (!order.job.empty()) {
      if (auto old = findLocked(order.job)) {
        // A job that failed before anything was sent, and was not held, is
        // simply asked again.
        const bool again = old->State == JobState::failed && !old->Sent && !old->Held;
        if (!again) {
          if (old->Printer != r.Printer || old->IP != r.IP || old->Port != r.Port || old->Digest != digest) {
            answer.kind = JobAnswer::Kind::conflict;
            answer.message = "job " + order.job + " was asked before with another printer or other data";
            return answer;
          }
          if (old->Held != order.hold) {
            answer.kind = JobAnswer::Kind::conflict;
            answer.message = "job " + order.job + " was asked before " + (old->Held ? "with" : "without") + " \"hold\"";
            return answer;
          }
          answer.kind = JobAnswer::Kind::repeat;
          answer.record = *old;
          return answer;
        }
      }
    }
    r.Job = order.job;
    // A made-up id never takes the place of a job a page named so.
    while (r.Job.empty() || (order.job.empty() && findLocked(r.Job))) r.Job = makeId();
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
      // The keep ends on the steady clock too: a clock set back does not
      // lengthen it.
      deadlines_[r.Job] = mono + (r.Expires - now);
      if (behind) {
        told(r);
        polls_.try_emplace(t, Poll{mono, mono});
        if (threads_.empty()) startWorker();
        answer.kind = JobAnswer::Kind::held;
        answer.record = r;
        ++changes_;
        wake_.notify_all();
        return answer;
      }
      busy_.insert(t);
      r.Attempts = 1;
    }
    // Printing, as pages see it; on disk once its first byte may go out (a
    // held job stays held until then, a plain one is not kept before), so
    // that a helper killed before that never leaves it as may have printed.
    r.State = JobState::printing;
    r.Reason.clear();
    if (kept) {
      inHand_[r.Job] = r;
      told(r);
    }
  }

  if (!kept) {
    // A plain print says only whether every byte was handed over; when it
    // fails, some may have been.
    PrintResult result;
    if (order.confirm)
      result = r.IP.empty() ? print_.rawPrintConfirmed(r.Printer, order.data, order.wait, {})
                            : print_.sendTCPConfirmed(r.IP, r.Port, order.data, order.wait, {});
    else
      result = r.IP.empty() ? print_.rawPrint(r.Printer, order.data, {}) : print_.sendTCP(r.IP, r.Port, order.data, {});
    if (!order.confirm && result.outcome != Outcome::sent) answer.error = result.reason;
    answer.result = result;
    return answer;
  }

  Try tried = attempt(r, order.data, order.confirm, order.wait);
  const PrintResult& result = tried.result;
  answer.result = result;
  if (!order.confirm && result.outcome != Outcome::sent) answer.error = result.reason;

  std::lock_guard lock(mu_);
  inHand_.erase(r.Job);
  if (!order.hold && tried.unwritten) {
    // Nothing was sent: the job could not be recorded before it would be.
    answer.kind = JobAnswer::Kind::broken;
    answer.message = "the job could not be recorded: " + *tried.unwritten;
    answer.record = r;
    told(r);
    return answer;
  }
  const bool holdAgain = order.hold && result.outcome == Outcome::failed && !result.sent;
  Error unkept = finish(r, result, order.hold, tried.started);
  answer.record = r;
  if (!(order.hold && holdAgain && unkept)) told(r);
  if (order.hold) {
    const std::string t = target(r);
    busy_.erase(t);
    if (holdAgain && unkept) {
      // Not printed, and not on disk as held again: the page is told that
      // it is not kept, and its files go, so that no later start prints it.
      // Files that cannot go leave it printing on disk: never sent again.
      (void)store_.withdraw(r);
      deadlines_.erase(r.Job);
      told(r);
      answer.kind = JobAnswer::Kind::broken;
      answer.message = "the slip could not be kept: " + *unkept;
      ++changes_;
      wake_.notify_all();
      return answer;
    }
    if (r.State == JobState::held) {
      const std::int64_t later = steady_();
      polls_.try_emplace(t, Poll{later, later + firstPolls});
      if (threads_.empty()) startWorker();
      answer.kind = JobAnswer::Kind::held;
      ++changes_;
      wake_.notify_all();
      return answer;
    }
    ++changes_;
    wake_.notify_all();
  }
  return answer;
}

JobKeeper::Canceled JobKeeper::cancel(std::string_view job, JobRecord& record, Error* why) {
  std::lock_guard lock(mu_);
  auto r = findLocked(job);
  if (!r) return Canceled::unknown;
  record = *r;
  if (r->State != JobState::held) return Canceled::notHeld;
  r->State = JobState::canceled;
  r->Reason = "canceled";
  r->Updated = clock_();
  if (Error e = store_.update(*r)) {
    if (why) *why = e;
    return Canceled::unwritten;
  }
  record = *r;
  told(*r);
  ++changes_;
  wake_.notify_all();
  return Canceled::done;
}

bool JobKeeper::ready(const JobRecord& r) {
  PrinterStatus s = r.IP.empty() ? print_.printerStatus(r.Printer) : print_.tcpStatus(r.IP, r.Port);
  // Unknown is tried: the print asks again itself and sends nothing to a
  // printer that is not ready.
  return !s.error && s.state != Readiness::notReady;
}

bool JobKeeper::expired(const JobRecord& r, std::int64_t wall, std::int64_t steady) {
  if (r.Expires == 0) return false;
  auto it = deadlines_.find(r.Job);
  if (it == deadlines_.end()) {
    // Kept by an earlier run: what is left of its keep by the time of day,
    // never more than all of it (the clock may have been set back since).
    const std::int64_t keep = std::max<std::int64_t>(0, r.Expires - r.Created);
    it = deadlines_.emplace(r.Job, steady + std::clamp<std::int64_t>(r.Expires - wall, 0, keep)).first;
  }
  return steady >= it->second || wall >= r.Expires;
}

// Under mu_: expires what waited too long and takes the turns of at most
// `most` printers that are due (they are busy until their turn ends). `due`
// becomes the next moment something is due, `more` whether other printers
// than those taken have held jobs.
std::vector<JobKeeper::Turn> JobKeeper::takeTurns(std::size_t most, std::int64_t& due, bool& more) {
  const std::int64_t wall = clock_(), now = steady_();
  store_.prune(wall);
  std::vector<Turn> printers;                  // in the order of their first job
  std::set<std::string, std::less<>> waiting;  // their deadlines stay, also while printing
  for (JobRecord& r : store_.waiting()) {
    waiting.insert(r.Job);
    if (r.State != JobState::held) continue;
    const std::string t = target(r);
    if (busy_.count(t)) continue;
    if (expired(r, wall, now)) {
      r.State = JobState::expired;
      r.Reason = "not printed in time: it will not print";
      r.Updated = wall;
      // Else still held, and expired again next round.
      if (!store_.update(r)) told(r);
      continue;
    }
    if (r.Expires != 0) due = std::min(due, deadlines_[r.Job]);
    auto it = std::find_if(printers.begin(), printers.end(), [&](const Turn& p) { return p.target == t; });
    if (it == printers.end()) it = printers.insert(printers.end(), Turn{t, {}});
    it->jobs.push_back(std::move(r));
  }
  std::erase_if(deadlines_, [&](const auto& d) { return waiting.count(d.first) == 0; });
  for (auto it = polls_.begin(); it != polls_.end();) {
    bool has = std::any_of(printers.begin(), printers.end(), [&](const Turn& p) { return p.target == it->first; });
    it = has || busy_.count(it->first) ? std::next(it) : polls_.erase(it);
  }
  std::vector<Turn> out;
  for (Turn& p : printers) {
    Poll& poll = polls_.try_emplace(p.target, Poll{now, now}).first->second;
    // A round is never further off than the calm interval.
    if (poll.next > now + laterPolls) poll = Poll{now, now};
    if (poll.next > now) {
      due = std::min(due, poll.next);
      continue;
    }
    if (out.size() >= most) {
      due = now;
      continue;
    }
    busy_.insert(p.target);
    out.push_back(std::move(p));
  }
  more = printers.size() > out.size();
  return out;
}

// One printer's turn, on the thread that took it: asks its readiness and
// prints its held jobs in order, each confirmed, until one is held again.
void JobKeeper::takeTurn(Turn& turn) {
  if (ready(turn.jobs.front())) {
    for (JobRecord& queued : turn.jobs) {
      std::unique_lock lock(mu_);
      if (stop_) break;                        // the rest wait on disk for the next start
      auto current = store_.find(queued.Job);  // canceled meanwhile?
      if (!current || current->Seq != queued.Seq || current->State != JobState::held) continue;
      JobRecord r = *current;
      // The slips before it may have taken their time.
      if (expired(r, clock_(), steady_())) continue;  // the next round says so
      r.State = JobState::printing;
      r.Attempts += 1;
      r.Updated = clock_();
      inHand_[r.Job] = r;
      told(r);
      lock.unlock();
      auto data = store_.data(r);
      // Printing itself takes no lock; the record says printing on disk
      // before a byte is sent.
      Try tried = data ? attempt(r, *data, true, defaultConfirmWait)
                       : Try{PrintResult{Outcome::failed, "the slip's data was lost", false}, true, {}};
      lock.lock();
      inHand_.erase(r.Job);
      (void)finish(r, tried.result, data.has_value(), tried.started);
      told(r);
      if (r.State == JobState::held) break;  // not ready after all: the rest wait too
    }
  }
  std::lock_guard lock(mu_);
  busy_.erase(turn.target);
  const std::int64_t now = steady_();
  Poll& poll = polls_[turn.target];
  poll.next = now + (now - poll.since < quickWhile ? firstPolls : laterPolls);
  ++changes_;
  wake_.notify_all();
}

std::int64_t JobKeeper::step() {
  std::vector<Turn> turns;
  std::int64_t due = 0;
  {
    std::lock_guard lock(mu_);
    due = steady_() + laterPolls;
    bool more = false;
    turns = takeTurns(std::size_t(-1), due, more);
  }
  for (Turn& t : turns) takeTurn(t);
  std::lock_guard lock(mu_);
  for (const Turn& t : turns)
    if (auto it = polls_.find(t.target); it != polls_.end()) due = std::min(due, it->second.next);
  return due;
}

void JobKeeper::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Whatever changes while this round runs is not missed: the count moves.
    const std::uint64_t seen = changes_;
    std::int64_t due = steady_() + laterPolls;
    bool more = false;
    std::vector<Turn> turns = takeTurns(1, due, more);
    if (!turns.empty()) {
      // Other printers have held jobs too: one worker more, up to the
      // limit, so that their turns do not wait for this one.
      if (more) startWorker();
      lock.unlock();
      takeTurn(turns.front());
      lock.lock();
      continue;
    }
    const std::int64_t left = std::clamp<std::int64_t>(due - steady_(), 10, laterPolls);
    wake_.wait_for(lock, std::chrono::milliseconds(left), [&] { return stop_ || changes_ != seen; });
  }
}

}  // namespace kc
