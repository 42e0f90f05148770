#include "watch.h"

#include <algorithm>
#include <chrono>

namespace kc {

namespace {

std::int64_t steadyNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PrinterKey PrinterKey::of(const JobRecord& r) {
  return r.IP.empty() ? PrinterKey{r.Printer, {}, 0} : PrinterKey{{}, r.IP, r.Port};
}

std::string PrinterKey::label() const { return ip.empty() ? printer : ip + ":" + std::to_string(port); }

PrinterWatch::PrinterWatch(WatchAsk ask, Changed changed, bool thread, Clock steady)
    : ask_(std::move(ask)), changed_(std::move(changed)), steady_(steady ? std::move(steady) : Clock(steadyNow)) {
  if (!thread) return;
  // One asks, one stands by for the next printer due; more come only while
  // every one of them is out with a question.
  std::lock_guard lock(mu_);
  spawnLocked();
  spawnLocked();
}

// Under mu_: one more asking thread, while there may be. Without one the
// printers with held slips are still asked by the kept jobs themselves, and
// pages see those answers.
void PrinterWatch::spawnLocked() {
  if (stop_ || threads_.size() >= watchAskers) return;
  try {
    threads_.emplace_back([this] { run(); });
    ++idle_;  // it waits until it first looks
  } catch (...) {
  }
}

PrinterWatch::~PrinterWatch() {
  stop();
  // No thread is added once stopping.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void PrinterWatch::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
}

// Under mu_: the state after an answer; a printer that said nothing is
// asked less often.
void PrinterWatch::answered(Watched& w, const PrinterStatus& s, std::int64_t now) {
  PrinterState before = w.state;
  w.last = s;
  if (s.error) {
    w.state.state = Readiness::unknown;
    w.state.reason = *s.error;
  } else {
    w.state.state = s.state;
    w.state.reason = s.reason;
  }
  const bool silent = s.error || s.state == Readiness::unknown;
  w.next = now + (silent ? watchSilentEvery : watchEvery);
  ++w.answers;
  publish(w, std::move(before));
}

void PrinterWatch::publish(Watched& w, PrinterState before) {
  if (w.state != before && changed_) changed_(w.state);
}

// Under mu_: a printer nobody watches and nobody asks is let go.
void PrinterWatch::forget(const PrinterKey& key) {
  auto it = watched_.find(key);
  if (it == watched_.end()) return;
  Watched& w = it->second;
  if (watchedLocked(w) || w.asking || w.printing > 0) return;
  w.state.watched = false;
  if (changed_) changed_(w.state);
  if (w.answers > 0) {
    const std::int64_t now = steady_();
    // Only those that may not be asked yet are worth keeping; a few more
    // than can be watched at once.
    std::erase_if(recent_, [&](const auto& r) { return r.second.next <= now; });
    if (recent_.size() >= 2 * maxWatched)
      recent_.erase(std::min_element(recent_.begin(), recent_.end(),
                                     [](const auto& a, const auto& b) { return a.second.next < b.second.next; }));
    if (w.next > now) recent_[key] = {w.state, w.last, w.next};
  }
  watched_.erase(it);
}

// Under mu_: the printer's entry, made anew with what is known of it lately.
PrinterWatch::Watched& PrinterWatch::entry(const PrinterKey& key) {
  auto [it, added] = watched_.try_emplace(key, Watched(key));
  Watched& w = it->second;
  if (!added) return w;
  auto r = recent_.find(key);
  if (r == recent_.end()) return w;
  if (r->second.next > steady_()) {
    w.state.state = r->second.state.state;
    w.state.reason = r->second.state.reason;
    w.last = r->second.last;
    w.next = r->second.next;
    w.answers = 1;
  }
  recent_.erase(r);
  return w;
}

PrinterStatus PrinterWatch::ask(const PrinterKey& key) {
  try {
    return key.ip.empty() ? ask_.printerStatus(key.printer) : ask_.tcpStatus(key.ip, key.port);
  } catch (...) {
    return {std::nullopt, Readiness::unknown, "the printer could not be asked"};
  }
}

// The kept jobs' readiness question: one question per printer at a time,
// and its answer is everybody's.
PrinterStatus PrinterWatch::shared(const PrinterKey& key) {
  std::unique_lock lock(mu_);
  Watched& w = entry(key);
  if (w.asking) {
    // Entries are let go only when nobody asks, and this one waits on the
    // answer of the question that is out.
    ++w.printing;  // holds the entry
    const std::uint64_t seen = w.answers;
    wake_.wait(lock, [&] { return w.answers != seen || !w.asking; });
    --w.printing;
    PrinterStatus s = w.last;
    forget(key);
    return s;
  }
  w.asking = true;
  lock.unlock();
  PrinterStatus s = ask(key);
  lock.lock();
  w.asking = false;
  answered(w, s, steady_());
  wake_.notify_all();
  forget(key);
  return s;
}

KeeperPrint PrinterWatch::share(KeeperPrint p) {
  // While a print runs the printer is not asked; a printer that reports
  // having printed is ready.
  auto during = [this](const PrinterKey& key, const auto& print) {
    {
      std::unique_lock lock(mu_);
      Watched& w = entry(key);
      // No new question from here on; one that is out ends within its
      // limit, and the print waits for it: a printer never gets both.
      ++w.printing;
      wake_.wait(lock, [&] { return !w.asking; });
    }
    PrintResult r;
    try {
      r = print();
    } catch (...) {
      std::lock_guard lock(mu_);
      --watched_.at(key).printing;
      forget(key);
      throw;
    }
    std::lock_guard lock(mu_);
    Watched& w = watched_.at(key);
    --w.printing;
    if (r.outcome == Outcome::printed) answered(w, {std::nullopt, Readiness::ready, {}}, steady_());
    forget(key);
    wake_.notify_all();
    return r;
  };
  KeeperPrint out = p;
  out.printerStatus = [this](const std::string& printer) { return shared(PrinterKey{printer, {}, 0}); };
  out.tcpStatus = [this](std::string_view ip, std::int64_t port) {
    return shared(PrinterKey{{}, std::string(ip), port});
  };
  out.rawPrintConfirmed = [during, f = p.rawPrintConfirmed](const std::string& printer, std::string_view data,
                                                            std::chrono::milliseconds wait, const SendGate& mayStart) {
    return during(PrinterKey{printer, {}, 0}, [&] { return f(printer, data, wait, mayStart); });
  };
  out.sendTCPConfirmed = [during, f = p.sendTCPConfirmed](std::string_view ip, std::int64_t port, std::string_view data,
                                                          std::chrono::milliseconds wait, const SendGate& mayStart) {
    return during(PrinterKey{{}, std::string(ip), port}, [&] { return f(ip, port, data, wait, mayStart); });
  };
  out.rawPrint = [during, f = p.rawPrint](const std::string& printer, std::string_view data, const SendGate& mayStart) {
    return during(PrinterKey{printer, {}, 0}, [&] { return f(printer, data, mayStart); });
  };
  out.sendTCP = [during, f = p.sendTCP](std::string_view ip, std::int64_t port, std::string_view data,
                                        const SendGate& mayStart) {
    return during(PrinterKey{{}, std::string(ip), port}, [&] { return f(ip, port, data, mayStart); });
  };
  return out;
}

bool PrinterWatch::watch(const std::vector<PrinterKey>& keys) {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const auto& [k, w] : watched_) count += watchedLocked(w);
  std::vector<PrinterKey> fresh;
  for (const PrinterKey& k : keys) {
    auto it = watched_.find(k);
    if ((it == watched_.end() || !watchedLocked(it->second)) && std::find(fresh.begin(), fresh.end(), k) == fresh.end())
      fresh.push_back(k);
  }
  if (count + fresh.size() > maxWatched) return false;
  const std::int64_t now = steady_();
  for (const PrinterKey& k : keys) {
    Watched& w = entry(k);
    // Newly watched: asked at once unless it was lately, and pages learn
    // of it.
    if (!watchedLocked(w)) {
      w.next = std::max(w.next, now);
      ++w.pages;
      if (changed_) changed_(w.state);
    } else {
      ++w.pages;
    }
  }
  wake_.notify_all();
  return true;
}

void PrinterWatch::unwatch(const std::vector<PrinterKey>& keys) {
  std::lock_guard lock(mu_);
  for (const PrinterKey& k : keys) {
    auto it = watched_.find(k);
    if (it == watched_.end() || it->second.pages == 0) continue;
    --it->second.pages;
    forget(k);
  }
}

void PrinterWatch::job(const JobRecord& r, bool gone) {
  std::lock_guard lock(mu_);
  const PrinterKey key = PrinterKey::of(r);
  // A held slip waits until it has printed, also while it prints.
  if (!gone && r.Held && (r.State == JobState::held || r.State == JobState::printing))
    held_[r.Job] = {key, r.Created};
  else if (held_.erase(r.Job) == 0)
    return;
  Watched& w = entry(key);
  PrinterState before = w.state;
  const bool was = watchedLocked(w);
  w.state.held = 0;
  w.state.oldest = 0;
  for (const auto& [id, h] : held_) {
    if (h.key != key) continue;
    ++w.state.held;
    if (w.state.oldest == 0 || h.created < w.state.oldest) w.state.oldest = h.created;
  }
  if (!was && watchedLocked(w)) w.next = std::max(w.next, steady_());
  // The last held slip gone is a change pages hear of, also when nobody
  // watches the printer any longer.
  if (w.state != before && changed_) changed_(w.state);
  forget(key);
  wake_.notify_all();
}

std::vector<PrinterState> PrinterWatch::states() const {
  std::lock_guard lock(mu_);
  std::vector<PrinterState> out;
  for (const auto& [k, w] : watched_)
    if (watchedLocked(w)) out.push_back(w.state);
  return out;
}

std::int64_t PrinterWatch::step() {
  std::unique_lock lock(mu_);
  std::int64_t now = steady_();
  std::int64_t due = now + watchEvery;
  std::vector<PrinterKey> asking;
  for (auto& [k, w] : watched_) {
    if (!watchedLocked(w) || w.asking || w.printing > 0) continue;
    if (w.next > now) {
      due = std::min(due, w.next);
      continue;
    }
    w.asking = true;
    asking.push_back(k);
  }
  for (const PrinterKey& k : asking) {
    lock.unlock();
    PrinterStatus s = ask(k);
    lock.lock();
    Watched& w = watched_.at(k);
    w.asking = false;
    now = steady_();
    answered(w, s, now);
    due = std::min(due, w.next);
    forget(k);
    wake_.notify_all();
  }
  return due;
}

void PrinterWatch::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const std::int64_t now = steady_();
    std::int64_t due = now + watchEvery;
    const PrinterKey* pick = nullptr;
    for (auto& [k, w] : watched_) {
      if (!watchedLocked(w) || w.asking || w.printing > 0) continue;
      if (w.next <= now) {
        // The one waiting the longest goes first.
        if (!pick || w.next < watched_.at(*pick).next) pick = &k;
      } else {
        due = std::min(due, w.next);
      }
    }
    if (pick) {
      const PrinterKey key = *pick;
      Watched& w = watched_.at(key);
      w.asking = true;
      --idle_;
      // Another thread stays free for the next printer due, whatever this
      // one's printer takes.
      if (idle_ == 0) spawnLocked();
      lock.unlock();
      PrinterStatus s = ask(key);
      lock.lock();
      ++idle_;
      Watched& after = watched_.at(key);
      after.asking = false;
      answered(after, s, steady_());
      forget(key);
      wake_.notify_all();
      continue;
    }
    const std::int64_t left = std::clamp<std::int64_t>(due - now, 10, watchEvery);
    wake_.wait_for(lock, std::chrono::milliseconds(left));
  }
}

}  // namespace kc
