/*
 * Finds the main computer on the local network. ping fetches base/ping and accepts only a 200
 * reply whose first JSON value is an object with app "kelmor-cloud" and desktop true. scanNetsWith
 * fills a bounded ProbeQueue with one base URL per host of each /24 block. Meanwhile worker
 * threads pop the URLs, probe them and add the answers to a shared list under a mutex. Closing the
 * queue lets the workers drain it and stop, and once they are joined the list is sorted.
 */
#include "discovery.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "json.h"
#include "net.h"

namespace kc {

bool pingBodyDone(int status, std::string_view body) {
  // Called as the body arrives, so the read can stop once the first JSON value is no longer
  // incomplete, whether it parsed or broke.
  return status != 200 || json::parseFirst(body, false).status != json::ParseStatus::Incomplete;
}

PingResult checkPingReply(int status, std::string_view body) {
  if (status != 200) return {};
  auto first = json::parseFirst(body, true);
  // Anything after the first value is ignored; a value that is not an object, or a failed decode,
  // gives a result that is not ok.
  if (first.status != json::ParseStatus::Ok || !first.value.isObject()) return {};
  PingReply reply;
  if (!json::decodeRecord(first.value, {{"app", &reply.App}, {"desktop", &reply.Desktop}, {"name", &reply.Name}}))
    return {};
  if (reply.App != "kelmor-cloud" || !reply.Desktop) return {};
  return {true, reply.Name};
}

PingResult ping(const std::string& base, std::chrono::milliseconds limit) {
  std::string_view b = base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  std::string url = std::string(b) + "/ping";
  // Only the first JSON value of the body is read; stop as soon as it is
  // complete (or broken) instead of waiting for the rest.
  auto r = net::get(url, limit, 10, pingBodyDone);
  if (!r.ok || !r.bodyOk) return {};
  return checkPingReply(r.status, r.body);
}

std::vector<Ipv4> localNetsFrom(const std::vector<NetInterface>& interfaces) {
  std::vector<Ipv4> out;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addrs) {
      if (!a.hasPrefix) continue;
      auto address = addressFromBytes(a.bytes);
      // Addresses that are not IPv4 give no v4 and are skipped.
      auto v4 = address ? address->ipv4() : std::nullopt;
      if (v4 && inPrivateRange(*v4)) out.push_back(*v4);
    }
  }
  return out;
}

std::vector<Ipv4> localNets() { return localNetsFrom(listInterfaces()); }

namespace {

// First in, first out, bounded, closable: one producer waits while it is
// full, the workers wait while it is empty and stop once it is closed and
// drained.
class ProbeQueue {
 public:
  explicit ProbeQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(std::string item) {
    std::unique_lock lock(m_);
    // The producer blocks here while the queue holds capacity items, so at most probeQueueCapacity
    // URLs wait at once.
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
  }

  std::optional<std::string> pop() {
    std::unique_lock lock(m_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    // The queue is empty here only after close; nullopt tells the worker to stop, and items queued
    // before close are still handed out.
    if (items_.empty()) return std::nullopt;
    std::string item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<std::string> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct ScanState {
  std::mutex m;
  std::vector<Found> found;
  ProbeQueue queue{probeQueueCapacity};
};

void scanWorker(ScanState& s, const Probe& probe) {
  while (auto base = s.queue.pop()) {
    PingResult r = probe(*base, scanProbeLimit);
    if (!r.ok) continue;
    // The lock is held only to append, so the probes themselves run in parallel.
    std::lock_guard lock(s.m);
    s.found.push_back({std::move(*base), std::move(r.name)});
  }
}

}  // namespace

std::vector<Found> scanNetsWith(const std::vector<Ipv4>& nets, std::int64_t port, const Probe& probe) {
  ScanState s;
  std::vector<std::thread> workers;
  workers.reserve(scanWorkers);
  try {
    // If a thread fails to start, the ones already started keep running and are joined below.
    for (int i = 0; i < scanWorkers; ++i) workers.emplace_back(scanWorker, std::ref(s), std::cref(probe));
  } catch (const std::exception&) {
    // Fewer workers only make the scan slower; with none it finds nothing.
  }
  // With no workers nothing is queued, because push would otherwise block for good once the queue
  // is full, with no one to pop.
  if (!workers.empty()) {
    std::unordered_set<std::string> queued;
    const std::string portText = std::to_string(port);
    for (const Ipv4& a : nets) {
      const std::string prefix =
          "http://" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + ".";
      for (int i = 1; i <= 254; ++i) {
        if (i == a[3]) continue;
        std::string base = prefix + std::to_string(i) + ":" + portText;
        // Two local addresses in the same /24 would produce the same URLs; the set keeps each one
        // once.
        if (!queued.insert(base).second) continue;
        s.queue.push(std::move(base));
      }
    }
  }
  // close must come before join, or the workers would wait on the empty queue forever.
  s.queue.close();
  for (auto& w : workers) w.join();
  std::sort(s.found.begin(), s.found.end(), [](const Found& x, const Found& y) { return x.addr < y.addr; });
  return std::move(s.found);
}

std::vector<Found> scanNets(const std::vector<Ipv4>& nets, std::int64_t port) { return scanNetsWith(nets, port, ping); }

std::vector<Found> scan(std::int64_t port) { return scanNets(localNets(), port); }

}  // namespace kc
