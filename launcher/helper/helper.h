// The print helper's HTTP service on 127.0.0.1:9188: the origin policy, the
// two routes /ping and /print, and the server that runs them.
//
// helper.cpp holds the policy and the handlers on plain request and response
// records; the HTTP server (Boost.Beast) is http_server.cpp (places,
// accepting, the watchdog), http_connection.* (a connection's phases and
// its exchanges) and http_text.* (the text of replies).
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

#include "job_keeper.h"
#include "json.h"
#include "os.h"
#include "print.h"
#include "print_request.h"

namespace kc {

constexpr std::uint16_t helperPort = 9188;

// The body of a refused request, before its line break.
constexpr std::string_view refusalText = "{\"error\":\"This site may not use the printers of this computer.\"}";

// At most this much of a /print body is read.
constexpr std::size_t maxPrintBody = 4194304;

struct HelperRequest {
  std::string method;
  std::string target;                 // request target as sent: path and query
  std::optional<std::string> origin;  // the first Origin header, if any
  // Reads up to `n` bytes of the body; 0 at its end or when reading failed.
  std::function<std::size_t(char* buf, std::size_t n)> readBody;
  // The route has read what it needs of the body and begins its work: false
  // when the request can no longer be answered (its time ran out, or the
  // connection is closing), and then the route does nothing. Empty: true.
  std::function<bool()> bodyRead;
  bool beginWork() const { return !bodyRead || bodyRead(); }
};

struct HelperResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  void set(std::string_view name, std::string_view value);
};

using HelperHandler = std::function<void(HelperResponse&, const HelperRequest&)>;

// What the routes print with; the product's are listPrinters, rawPrint,
// sendTCP and their confirmed forms, and the printers' status.
struct PrintOps {
  std::function<PrinterList()> listPrinters;
  // A plain print: sent, failed (with whether some of it may have gone out)
  // or unknown (the spooler stopped answering once the slip began going to
  // it).
  std::function<PrintResult(const std::string& printer, std::string_view data)> rawPrint;
  std::function<Error(std::string_view ip, std::int64_t port, std::string_view data)> sendTCP;
  std::function<PrinterStatus(const std::string& printer)> printerStatus;
  std::function<PrinterStatus(std::string_view ip, std::int64_t port)> tcpStatus;
  std::function<PrintResult(const std::string& printer, std::string_view data, std::chrono::milliseconds wait)>
      rawPrintConfirmed;
  std::function<PrintResult(std::string_view ip, std::int64_t port, std::string_view data,
                            std::chrono::milliseconds wait)>
      sendTCPConfirmed;
  // The same prints for kept jobs, each asking `mayStart` right before the
  // slip's first byte goes out (KeeperPrint). One left empty is the print
  // above with its gate asked before it begins.
  KeeperPrint gated;
};
PrintOps printOps();
// What the keeper prints with: `ops.gated`, with the prints above behind a
// gate asked first where it has none.
KeeperPrint keeperPrintOf(const PrintOps& ops);

// Spooler calls that can hang (the printer list with a dead print-server
// connection, a queue on a print server that does not answer) run on a
// thread of their own: the request waits `wait` for the answer and then
// answers without it. Once `maxStuck` calls are left hanging, the request
// answers at once with the same error. At most `maxRunning` calls run at
// once, hanging or not (so many pages asking together of a spooler that
// hangs leave no more threads and slips behind than that); one past it
// waits for a place within its wait.
//
// A print waits `wait` for its slip to begin going to the spooler, and
// then `wait` more (plus a confirmed print's own wait) for the end. The
// request and the print decide under one lock whether the slip may still
// begin to go out: a print given up before that sends nothing and fails
// with nothing sent; one given up after is unknown (it may have printed).
struct SpoolerBound {
  std::chrono::milliseconds wait{8000};
  std::size_t maxStuck = 4;
  std::size_t maxRunning = 16;
};

// The spooler's prints below the bound: each asks `mayStart` right before
// the slip's first byte goes out.
struct SpoolerPrints {
  std::function<Error(const std::string& printer, std::string_view data, const SendGate& mayStart)> rawPrint;
  std::function<PrintResult(const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                            const SendGate& mayStart)>
      rawPrintConfirmed;
};
SpoolerPrints spoolerPrints();  // print.h's

// `ops` with listPrinters and printerStatus so bounded, and its spooler
// prints replaced by `prints` so bounded (those of `prints` that are set);
// printOps() is.
PrintOps boundSpooler(PrintOps ops, SpoolerBound bound = {}, SpoolerPrints prints = {});

// The "origins" of kelmor-print.json in `home`; none when the file is
// missing or not a JSON object. Entries that are not texts stay as "".
std::vector<std::string> helperOrigins(const std::string& home);

// Whether a page of `origin` may use the service.
bool originOK(std::string_view origin, const std::vector<std::string>& allowed);

// The gate of both routes: refuses (403) or sets the cross-origin headers and
// answers a preflight (204). True when the route's handler goes on.
bool allowOrigin(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed);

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

// The store of kept print jobs in `folder` and its keeper, printing with
// `ops`; nothing when the folder cannot be used (said through `log`), and
// the helper then prints without keeping jobs.
std::shared_ptr<JobKeeper> keepJobs(const std::string& folder, const PrintOps& ops,
                                    std::function<void(std::string_view)> log);

// The router: /ping, /print, /status and /jobs behind the gate, 301 to the
// clean form of a path, 404 for anything else. Without `jobs`, "job" and
// "hold" are refused and /jobs knows none.
HelperHandler helperHandler(std::vector<std::string> allowed, PrintOps ops = printOps(),
                            std::shared_ptr<JobKeeper> jobs = {});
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
