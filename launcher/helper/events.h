// Live events for pages (server-sent events on GET /events): what changed of
// the watched printers and the kept jobs, written to every open stream. A
// stream begins with the whole state, so that a page that reconnects has
// everything without asking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job_store.h"
#include "json.h"
#include "watch.h"

namespace kc {

// Streams open at once at most: each holds a connection and its thread.
constexpr std::size_t maxStreams = 16;
// What may wait for a page that does not read before its stream is closed.
constexpr std::size_t streamBacklog = 64 * 1024;
// A stream quiet this long gets a comment line, which keeps proxies and the
// page's EventSource from taking it for dead.
constexpr std::chrono::milliseconds streamHeartbeat{15000};
// What the page's EventSource waits before it reconnects.
constexpr int streamRetry = 2000;

// A reply that goes on after its head: the connection writes what take()
// gives until the stream ends.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // `wake` is called from any thread when text waits (false) or when the
  // stream must end now (true); never after end().
  virtual void attach(std::function<void(bool end)> wake) = 0;
  // Moves the text that waits into `out`; false once the stream has ended.
  virtual bool take(std::string& out) = 0;
  // The connection is done with the stream (its page went, serving stops).
  virtual void end() = 0;
  std::chrono::milliseconds heartbeat = streamHeartbeat;
};

// A job as pages read it, on /jobs and in events.
json::Value jobValue(const JobRecord& r);
// A watched printer as pages read it.
json::Value printerValue(const PrinterState& s);
// One event: "event: NAME\ndata: JSON\n\n".
std::string eventText(std::string_view name, const json::Value& data);

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  struct Options {
    WatchAsk ask;
    std::size_t maxStreams = kc::maxStreams;
    std::size_t backlog = streamBacklog;
    std::chrono::milliseconds heartbeat = streamHeartbeat;
    bool watcherThread = true;
    PrinterWatch::Clock steady;
    // Told of every change too, under the hub's lock (the alerts).
    std::function<void(const PrinterState&)> printerChanged;
    std::function<void(const JobRecord&)> jobChanged;
  };
  // Made by make_shared: its streams refer to it weakly.
  explicit EventHub(Options o);
  ~EventHub();  // ends every stream
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  PrinterWatch& watch() { return watch_; }

  // The keeper's observer: a job's record on every change; `gone` when the
  // job is no longer known (its page reads {"job": ID, "gone": true}).
  void job(const JobRecord& r, bool gone = false);
  // The jobs a keeper already has when the hub meets it.
  void known(const std::vector<JobRecord>& waiting);

  // A stream for a page watching `keys`; nothing, with the reason, when the
  // streams or the watched printers are at their limit.
  std::shared_ptr<ReplyStream> open(const std::vector<PrinterKey>& keys, std::string& refused);
  // Ends every stream at once (the helper stops or leaves).
  void endAll();
  std::size_t streams() const;

 private:
  class Stream;
  void printer(const PrinterState& s);
  void broadcast(const std::string& text);
  void closed(Stream* s);
  bool watchedLocked(const PrinterKey& k, std::int64_t held) const;

  Options options_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::map<std::string, JobRecord, std::less<>> waiting_;  // held or printing, by id
  std::map<PrinterKey, PrinterState> printers_;            // held for, or watched by a stream
  std::vector<PrinterKey> opening_;                        // of streams being opened
  // Last: its thread tells the hub of changes until it is gone.
  PrinterWatch watch_;
};

}  // namespace kc
