// The print helper's HTTP service on 127.0.0.1:9188: its routes (/ping,
// /print, /status, /jobs), the router, and the server that runs them; the
// helper as the rest of the program and the tests see it, with the origin
// policy, the bounded spooler calls and the kept jobs it builds on.
//
// The routes work on plain request and response records (exchange.h); the
// HTTP server (Boost.Beast) is http_server.cpp, http_connection.* and
// http_text.*.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.h"
#include "exchange.h"
#include "job_keeper.h"
#include "json.h"
#include "kept_jobs.h"
#include "origin.h"
#include "os.h"
#include "print.h"
#include "print_request.h"
#include "spooler_bound.h"

namespace kc {

constexpr std::uint16_t helperPort = 9188;

// At most this much of a /print body is read.
constexpr std::size_t maxPrintBody = 4194304;

// The value as compact JSON and a line break, with the headers already set.
void writeJSON(HelperResponse& w, int status, const json::Value& v);

void handlePing(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                const PrintOps& ops);
void handlePrint(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                 const PrintOps& ops, const std::function<std::shared_ptr<JobKeeper>()>& jobs = {});
// GET /status?printer=NAME or ?ip=A&port=P: whether that printer is ready.
void handleStatus(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                  const PrintOps& ops);

// The jobs this computer's helper keeps for pages: GET /jobs (newest
// first), GET /jobs?job=ID, DELETE /jobs?job=ID (cancels a held job).
// Without `jobs`: 503 saying `unavailable` when there is such a reason (the
// store is not yet free, or cannot be used), else as a helper that keeps
// none.
void handleJobs(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed, JobKeeper* jobs,
                std::string_view unavailable = {});

// GET /events?printer=NAME&net=A.B.C.D:PORT (each repeatable): a stream
// of server-sent events of those printers, the printers with held slips
// and the kept jobs.
void handleEvents(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                  const PrintOps& ops, EventHub* events);

// The events of a helper whose routes print with `ops`: its watcher asks
// with them, and `alerts` hears of every change (the tray, the log).
std::shared_ptr<EventHub> helperEvents(const PrintOps& ops,
                                       std::function<void(const PrinterState&)> printerChanged = {},
                                       std::function<void(const JobRecord&)> jobChanged = {});

// The router: /ping, /print, /status, /jobs and /events behind the gate,
// 301 to the clean form of a path, 404 for anything else. Without `jobs`,
// "job" and "hold" are refused and /jobs knows none; without `events`,
// /events is refused.
HelperHandler helperHandler(std::vector<std::string> allowed, PrintOps ops = printOps(),
                            std::shared_ptr<JobKeeper> jobs = {}, std::shared_ptr<EventHub> events = {});
// The router as the helper serves it from `home`: its origins, and the jobs
// kept in the user's data folder, by this process alone (a hold on the store
// beside its folder; while another helper has it, as during a takeover by a
// newer helper, the store is taken over once that one lets go: a print that
// needs it waits for that as long as the leaving helper may take, and
// /jobs answers 503 meanwhile). `leave`, when given, is set to what a
// helper asked to leave calls (any thread): its held slips print no more
// here once each worker's slip in hand is done, and a store not yet taken
// over is no longer waited for, so that the newer helper gets it soon.
HelperHandler helperService(const std::string& home, std::function<void()>* leave = nullptr);

// How many connections the server keeps, and how long each phase of a
// connection may take. Every phase but the route's own work has a limit, so
// that a sender who stalls loses its place; the route's printing is bounded
// by printing's own limits. A real page on loopback never meets these: a
// 4 MiB body arrives in milliseconds.
struct HelperLimits {
  // Browsers open up to six connections to one host per profile; this
  // leaves room for several windows and profiles and a few local tools, and
  // keeps threads and memory small when a program opens many more.
  std::size_t maxConnections = 64;
  // A request head, from the connect (first request) or from its first byte.
  std::chrono::milliseconds headTimeout{10000};
  // A body the route reads: this long without a byte, and this long in all
  // (also after "100 Continue", for a body that never comes).
  std::chrono::milliseconds bodyIdleTimeout{10000};
  std::chrono::milliseconds bodyTimeout{30000};
  // Writing a reply to a client that does not read it.
  std::chrono::milliseconds replyTimeout{10000};
  // A keep-alive connection idle this long is closed; browsers open a new
  // one when they need it.
  std::chrono::milliseconds idleTimeout{60000};
  // After the reply of a closing connection, what the client still sends is
  // read this long, so that the reply is not lost to a reset.
  std::chrono::milliseconds lingerTimeout{2000};
  // The clock the watchdog reads deadlines against; tests move it on to
  // make a deadline pass at a moment of their choosing. Empty: the steady
  // clock.
  std::function<std::chrono::steady_clock::time_point()> watchdogClock;
};

// Requests served on one connection; the reply to the last says it closes.
// A client that pipelines requests and never reads the replies so holds its
// place for at most this many small replies plus the limits of one reply
// and the close.
constexpr std::size_t maxRequestsPerConnection = 100;

// Request targets longer than this get 414 before any routing: no page
// needs more than a path and a printer's name, and a redirect that repeats
// the query would otherwise grow with it.
constexpr std::size_t maxRequestTarget = 8192;

// The HTTP server: one thread per connection, at most limits.maxConnections
// of them; a new connection that finds no place takes that of the one idle
// the longest, or waits. Each phase of a connection has its limit.
class HelperServer {
 public:
  explicit HelperServer(HelperLimits limits = {});
  ~HelperServer();  // stops serving and waits for every connection to end
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free one), never sharing the port
  // with another listener. False when the port cannot be listened on.
  bool listen(std::uint16_t port);
  std::uint16_t port() const;
  // Serves until the listener fails or stop() is called, then returns true
  // once every connection has ended.
  bool serve(HelperHandler handler);
  // Stops serving, gracefully; callable from any thread, returns at once.
  // The listener closes (new connects are refused) and connections waiting
  // for a request or receiving a request head are closed. A request past
  // its head (its body being read, its handler running, its reply being
  // written) runs to its end and gets its reply, which says the connection
  // closes; each of those phases keeps its own limit. serve() returns when
  // the last connection has ended; the destructor waits for that too.
  void stop();
  // Connections open, and those of them that wait for a request (tests see
  // the server settle).
  std::size_t openConnections() const;
  std::size_t idleConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:9188, reads the allowed origins from `home` and serves
// until the listener fails (true); false at once when the port is taken.
bool runHelper(const std::string& home);

}  // namespace kc
