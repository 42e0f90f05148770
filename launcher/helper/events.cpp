#include "events.h"

#include <algorithm>

namespace kc {

json::Value jobValue(const JobRecord& r) {
  json::Value v = json::Value::object();
  v.set("job", json::Value::fromString(r.Job));
  v.set("state", json::Value::fromString(std::string(jobStateName(r.State))));
  if (r.IP.empty()) {
    v.set("printer", json::Value::fromString(r.Printer));
  } else {
    v.set("ip", json::Value::fromString(r.IP));
    v.set("port", json::Value::fromNumber(double(r.Port)));
  }
  v.set("created", json::Value::fromString(isoTime(r.Created)));
  v.set("updated", json::Value::fromString(isoTime(r.Updated)));
  v.set("attempts", json::Value::fromNumber(double(r.Attempts)));
  if (!r.Reason.empty()) v.set("reason", json::Value::fromString(r.Reason));
  return v;
}

json::Value printerValue(const PrinterState& s) {
  json::Value v = json::Value::object();
  if (s.key.ip.empty()) {
    v.set("printer", json::Value::fromString(s.key.printer));
  } else {
    v.set("ip", json::Value::fromString(s.key.ip));
    v.set("port", json::Value::fromNumber(double(s.key.port)));
  }
  v.set("state", json::Value::fromString(std::string(readinessName(s.state))));
  v.set("reason", json::Value::fromString(s.reason));
  v.set("held", json::Value::fromNumber(double(s.held)));
  v.set("oldest", s.oldest ? json::Value::fromString(isoTime(s.oldest)) : json::Value::null());
  return v;
}

std::string eventText(std::string_view name, const json::Value& data) {
  // The writer escapes every line break, so the data is one line.
  return "event: " + std::string(name) + "\ndata: " + json::write(data) + "\n\n";
}

// One page's stream: the text that waits for it, bounded.
class EventHub::Stream : public ReplyStream {
 public:
  Stream(std::weak_ptr<EventHub> hub, std::vector<PrinterKey> keys, std::size_t backlog)
      : hub_(std::move(hub)), keys_(std::move(keys)), backlog_(backlog) {}

  void attach(std::function<void(bool)> wake) override {
    std::lock_guard lock(m_);
    wake_ = std::move(wake);
    if (wake_ && (ended_ || !pending_.empty())) wake_(ended_);
  }

  bool take(std::string& out) override {
    std::lock_guard lock(m_);
    if (ended_) return false;
    out = std::move(pending_);
    pending_.clear();
    inFlight_ = out.size();
    return true;
  }

  void end() override {
    bool first;
    {
      std::lock_guard lock(m_);
      wake_ = nullptr;
      ended_ = true;
      first = !gone_;
      gone_ = true;
    }
    if (!first) return;
    if (auto hub = hub_.lock()) hub->closed(this);
  }

  // Under the hub's lock. A page that reads nothing is let go once the
  // backlog is full; the first text (the whole state, made to fit) always
  // goes.
  void push(const std::string& text) {
    std::lock_guard lock(m_);
    if (ended_) return;
    const std::size_t waiting = pending_.size() + inFlight_;
    if (waiting > 0 && waiting + text.size() > backlog_) {
      pending_.clear();
      pending_.shrink_to_fit();
      return stopLocked();
    }
    pending_ += text;
    if (wake_) wake_(false);
  }

  void stop() {
    std::lock_guard lock(m_);
    stopLocked();
  }

  bool watches(const PrinterKey& k) const { return std::find(keys_.begin(), keys_.end(), k) != keys_.end(); }
  const std::vector<PrinterKey>& keys() const { return keys_; }

 private:
  void stopLocked() {
    if (ended_) return;
    ended_ = true;
    if (wake_) wake_(true);
  }

  std::weak_ptr<EventHub> hub_;
  const std::vector<PrinterKey> keys_;
  const std::size_t backlog_;
  std::mutex m_;
  std::string pending_;
  std::size_t inFlight_ = 0;
  bool ended_ = false;
  bool gone_ = false;
  std::function<void(bool)> wake_;
};

EventHub::EventHub(Options o)
    : options_(std::move(o)),
      watch_(
          options_.ask, [this](const PrinterState& s) { printer(s); }, options_.watcherThread, options_.steady) {}

EventHub::~EventHub() {
  watch_.stop();
  endAll();
}

bool EventHub::watchedLocked(const PrinterKey& k, std::int64_t held) const {
  return held > 0 || std::find(opening_.begin(), opening_.end(), k) != opening_.end() ||
         std::any_of(streams_.begin(), streams_.end(), [&](const auto& st) { return st->watches(k); });
}

void EventHub::broadcast(const std::string& text) {
  for (auto& s : streams_) s->push(text);
}

// From the watcher, under its lock.
void EventHub::printer(const PrinterState& s) {
  std::lock_guard lock(mu_);
  if (options_.printerChanged) options_.printerChanged(s);
  if (!s.watched) {
    // Its last state was told; no page follows it any longer.
    printers_.erase(s.key);
    return;
  }
  if (watchedLocked(s.key, s.held))
    printers_[s.key] = s;
  else
    printers_.erase(s.key);
  broadcast(eventText("printer", printerValue(s)));
}

void EventHub::job(const JobRecord& r, bool gone) {
  std::lock_guard lock(mu_);
  if (!gone && (r.State == JobState::held || r.State == JobState::printing))
    waiting_[r.Job] = r;
  else
    waiting_.erase(r.Job);
  if (!gone) {
    broadcast(eventText("job", jobValue(r)));
    if (options_.jobChanged) options_.jobChanged(r);
    return;
  }
  json::Value v = json::Value::object();
  v.set("job", json::Value::fromString(r.Job));
  v.set("gone", json::Value::fromBool(true));
  broadcast(eventText("job", v));
  // Not printed, and no longer waiting.
  JobRecord last = r;
  if (!jobEnded(last.State)) last.State = JobState::failed;
  if (options_.jobChanged) options_.jobChanged(last);
}

void EventHub::known(const std::vector<JobRecord>& waiting) {
  std::lock_guard lock(mu_);
  // What the observer told meanwhile is newer.
  for (const JobRecord& r : waiting)
    if (r.State == JobState::held || r.State == JobState::printing) waiting_.try_emplace(r.Job, r);
}

std::shared_ptr<ReplyStream> EventHub::open(const std::vector<PrinterKey>& keys, std::string& refused) {
  const std::string full = "too many pages follow the printers of this computer";
  {
    std::lock_guard lock(mu_);
    if (streams_.size() >= options_.maxStreams) {
      refused = full;
      return nullptr;
    }
    // Answers that come while the stream opens are kept for it.
    opening_.insert(opening_.end(), keys.begin(), keys.end());
  }
  auto opened = [&] {
    for (const PrinterKey& k : keys) opening_.erase(std::find(opening_.begin(), opening_.end(), k));
  };
  if (!watch_.watch(keys)) {
    std::lock_guard lock(mu_);
    opened();
    refused = "too many printers are watched on this computer (at most " + std::to_string(maxWatched) + ")";
    return nullptr;
  }
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    opened();
    // Another page may have taken the last place meanwhile.
    if (streams_.size() < options_.maxStreams) {
      stream = std::make_shared<Stream>(weak_from_this(), keys, options_.backlog);
      stream->heartbeat = options_.heartbeat;
      // The whole state first; a printer not asked yet is unknown until
      // its answer comes. It fits the backlog like any other text: what
      // the page watches is kept first, then the other printers, then the
      // waiting jobs, oldest first; what does not fit comes as it changes,
      // and a page that needs every job asks /jobs.
      for (const PrinterKey& k : keys) printers_.try_emplace(k, PrinterState::unknown(k));
      std::vector<std::string> printerEvents, jobEvents;
      std::vector<std::size_t> order;  // by priority, into the two lists
      for (const auto& [k, st] : printers_) printerEvents.push_back(eventText("printer", printerValue(st)));
      std::vector<const JobRecord*> jobs;
      for (const auto& [id, r] : waiting_) {
        jobs.push_back(&r);
        jobEvents.push_back(eventText("job", jobValue(r)));
      }
      std::size_t i = 0;
      for (const auto& [k, st] : printers_) {
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) order.push_back(i);
        ++i;
      }
      i = 0;
      for (const auto& [k, st] : printers_) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) order.push_back(i);
        ++i;
      }
      std::vector<std::size_t> byAge(jobs.size());
      for (i = 0; i < jobs.size(); ++i) byAge[i] = i;
      std::stable_sort(byAge.begin(), byAge.end(),
                       [&](std::size_t a, std::size_t b) { return jobs[a]->Created < jobs[b]->Created; });
      for (std::size_t j : byAge) order.push_back(printerEvents.size() + j);
      std::string text = "retry: " + std::to_string(streamRetry) + "\n\n";
      std::vector<bool> kept(printerEvents.size() + jobEvents.size());
      std::size_t size = text.size();
      for (std::size_t n : order) {
        const std::string& e = n < printerEvents.size() ? printerEvents[n] : jobEvents[n - printerEvents.size()];
        if (size + e.size() > options_.backlog) continue;
        size += e.size();
        kept[n] = true;
      }
      // In the order of their keys, as everywhere else.
      for (std::size_t n = 0; n < kept.size(); ++n)
        if (kept[n]) text += n < printerEvents.size() ? printerEvents[n] : jobEvents[n - printerEvents.size()];
      stream->push(text);
      streams_.push_back(stream);
    }
  }
  if (stream) return stream;
  refused = full;
  // Outside the hub's lock: the watcher tells the hub under its own.
  watch_.unwatch(keys);
  return nullptr;
}

void EventHub::closed(Stream* s) {
  std::vector<PrinterKey> keys;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& p) { return p.get() == s; });
    if (it == streams_.end()) return;
    keys = (*it)->keys();
    streams_.erase(it);
    for (const PrinterKey& k : keys)
      if (auto p = printers_.find(k); p != printers_.end() && !watchedLocked(k, p->second.held)) printers_.erase(p);
  }
  watch_.unwatch(keys);
}

void EventHub::endAll() {
  std::lock_guard lock(mu_);
  for (auto& s : streams_) s->stop();
}

std::size_t EventHub::streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace kc
