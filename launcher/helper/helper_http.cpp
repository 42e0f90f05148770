// The print helper's HTTP/1.1 server: Boost.Beast parses requests, each
// connection runs on a thread of its own with an io_context of its own, and
// replies are written as the router left them. The number of connections is
// bounded; idle ones make room for new ones and close after an idle limit.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "helper.h"
#include "text.h"

namespace kc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Request heads up to this size: a page's head is a few hundred bytes, and
// 64 connections at this size stay small.
constexpr std::uint32_t headLimit = 64 * 1024;
// A body the handler left unread is skipped up to this much to keep the
// connection; beyond it the connection is closed after the reply.
constexpr std::size_t skipLimit = 256 * 1024;
// What one connection may hold of what a client sent but the parser has
// not consumed yet: a head, one read's worth past it, and so every chunk
// line and trailer, whose extensions the parser itself does not bound.
constexpr std::size_t bufferLimit = headLimit + 16384;

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// IMF-fixdate, as the Date header has it; made once a second per thread.
// The cache is plain characters: a thread_local with a destructor is, with
// MinGW's emulated TLS, destroyed at thread exit after its storage was freed
// (a connection thread's end then corrupts the heap).
std::string httpDate() {
  using namespace std::chrono;
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[40];
  auto now = time_point_cast<seconds>(system_clock::now());
  if (now.time_since_epoch().count() == cachedSecond) return cached;
  auto day = floor<std::chrono::days>(now);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{now - day};
  std::snprintf(cached, sizeof cached, "%s, %02u %s %04d %02d:%02d:%02d GMT", days[weekday{day}.c_encoding()],
                unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  cachedSecond = now.time_since_epoch().count();
  return cached;
}

// Errors of accept that pass: too many open files, no buffers, an aborted
// handshake. Anything else ends serving.
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block;
}

using Clock = std::chrono::steady_clock;

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The life of a connection. Each phase has its limit, set when the phase is
// entered (Connection::enter, from the table in phaseDeadline) and enforced
// by the server's watchdog:
//
//   firstRequest -> head -> [body <-> handler] -> reply -> idle -> head ...
//                                                       -> closing
//
// firstRequest and idle wait for a request; there the connection may give
// its place to a new one (the server's eviction).
enum class Phase : std::uint8_t {
  firstRequest,  // connected, nothing received yet
  head,          // a request head is arriving
  body,          // the route reads the body
  handler,       // the route works (printing bounds itself)
  reply,         // the reply is being written
  idle,          // keep-alive, between requests
  closing,       // the reply is out; the rest of the input is read briefly
};

bool waitsForRequest(Phase p) { return p == Phase::firstRequest || p == Phase::idle; }

// How long a new connection may wait for its first request before it can be
// closed to make room.
constexpr std::chrono::milliseconds freshGrace{1000};

class Connection;

// What a connection tells the server it belongs to. The server keeps each
// connection's place (waiting or busy, since when, evicted, its deadline)
// under one lock.
class Room {
 public:
  // The connection enters phase `p` with generation `generation` and the
  // deadline (steady milliseconds, 0 for none). False when it must close
  // now: serving stops, or its place was given to a new connection while it
  // waited for a request.
  //
  // While serving stops, only a request already past its head goes on
  // (body, handler, reply, closing); every other phase is refused. A place
  // whose deadline the watchdog has passed is refused too: a request whose
  // bytes arrive as its time runs out is then not served at all, rather
  // than served without a reply.
  virtual bool enter(Connection& c, Phase p, std::uint32_t generation, std::int64_t deadline) = 0;
  // Serving stops: the reply says the connection closes.
  virtual bool draining() const = 0;
  const HelperLimits limits;

 protected:
  explicit Room(const HelperLimits& l) : limits(l) {}
  virtual ~Room() = default;
};

// One connection, served on a thread of its own. It arms no timer of its own
// (on Windows every io_context with a timer costs a thread): the server's
// watchdog closes it when the deadline of its phase passes.
class Connection {
 public:
  Connection() = default;

  tcp::socket& socket() { return socket_; }
  // The server's record of this connection, set before serve().
  void* place = nullptr;

  // From any thread: closes the socket on the connection's own thread if it
  // is still in the phase of `generation`; a phase that has ended meanwhile
  // (a request arrived just as its idle time ran out) is left alone.
  void interrupt(std::uint32_t generation) {
    asio::post(ioc_, [this, generation] {
      if (generation == generation_) closeSocket();
    });
  }
  // From any thread: closes the socket whatever the phase (serving stops).
  void close() {
    asio::post(ioc_, [this] { closeSocket(); });
  }

  void serve(const HelperHandler& handler, Room& room) {
    room_ = &room;
    // Replies are first sent straight from this thread (see writeAll).
    error_code ignored;
    socket_.non_blocking(true, ignored);
    connected_ = Clock::now();
    if (!enter(Phase::firstRequest)) return;
    for (std::size_t served = 1;; ++served) {
      if (buffer_.size() == 0) {
        std::size_t n = 0;
        error_code ec = await([&](auto h) { socket_.async_read_some(buffer_.prepare(4096), h); }, &n);
        if (ec) return;
        buffer_.commit(n);
      }
      // The first request's head has its time from the connect, a later
      // one from its first byte.
      headStart_ = phase_ == Phase::firstRequest ? connected_ : Clock::now();
      if (!enter(Phase::head)) return;
      if (!exchange(handler, served >= maxRequestsPerConnection)) return;
      // A large head leaves a large buffer behind: give it back.
      if (buffer_.capacity() > 16384) buffer_.shrink_to_fit();
      // A pipelined request already here is no idle time.
      if (buffer_.size() == 0 && !enter(Phase::idle)) return;
    }
  }

  void closeSocket() {
    error_code ignored;
    socket_.cancel(ignored);  // pending operations end even where close alone would not end them
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // The one place where a phase begins and gets its deadline. Entering the
  // body again when bytes arrive starts its idle time anew.
  bool enter(Phase p) {
    if (p == Phase::body && phase_ != Phase::body) bodyStart_ = Clock::now();
    phase_ = p;
    ++generation_;
    return room_->enter(*this, p, generation_, phaseDeadline(p));
  }

  // The limits, one row per phase; 0 for none.
  std::int64_t phaseDeadline(Phase p) const {
    const HelperLimits& l = room_->limits;
    const auto now = Clock::now();
    switch (p) {
      case Phase::firstRequest: return ticks(connected_ + l.headTimeout);
      case Phase::head: return ticks(headStart_ + l.headTimeout);
      case Phase::body: return ticks(std::min(now + l.bodyIdleTimeout, bodyStart_ + l.bodyTimeout));
      case Phase::handler: return 0;
      case Phase::reply: return ticks(now + l.replyTimeout);
      case Phase::idle: return ticks(now + l.idleTimeout);
      case Phase::closing: return ticks(now + l.lingerTimeout);
    }
    return 0;
  }

  // Runs one asynchronous operation to its end on this thread.
  template <class Start>
  error_code await(Start start, std::size_t* bytes = nullptr) {
    bool done = false;
    error_code result;
    start([&](error_code ec, std::size_t n = 0) {
      done = true;
      result = ec;
      if (bytes) *bytes = n;
    });
    while (!done)
      if (ioc_.run_one() == 0) ioc_.restart();
    return result;
  }

  // A reply usually fits the socket's send buffer: it is sent at once, and
  // only what is left waits in the io_context, under the phase's limit.
  error_code writeAll(std::string_view a, std::string_view b = {}) {
    error_code ec;
    std::size_t sent = socket_.write_some(std::array<asio::const_buffer, 2>{asio::buffer(a), asio::buffer(b)}, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return ec;
    if (sent >= a.size()) {
      b.remove_prefix(std::min(sent - a.size(), b.size()));
      a = {};
    } else {
      a.remove_prefix(sent);
    }
    if (a.empty() && b.empty()) return {};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    return await([&](auto h) { asio::async_write(socket_, bufs, h); });
  }

  // The request head: parsed straight from the buffer when it is all there
  // (the usual case after the first request), else read under the limit.
  error_code readHead(http::request_parser<http::buffer_body>& parser) {
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (!ec && parser.is_header_done()) return {};
      if (ec && ec != http::error::need_more) return ec;
    }
    return await([&](auto h) { http::async_read_header(socket_, buffer_, parser, h); });
  }

  // Body bytes that have already arrived, without waiting for more: false
  // when none are at hand or the body is broken.
  bool skipArrived(http::request_parser<http::buffer_body>& parser, bool& broken) {
    char sink[16384];
    if (buffer_.size() == 0) {
      error_code ec;
      std::size_t n = socket_.read_some(buffer_.prepare(sizeof sink), ec);
      if (ec) {
        if (ec != asio::error::would_block && ec != asio::error::try_again) broken = true;
        return false;
      }
      buffer_.commit(n);
    }
    parser.get().body().data = sink;
    parser.get().body().size = sizeof sink;
    error_code ec;
    std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      broken = true;
      return false;
    }
    return used > 0 || parser.get().body().size < sizeof sink;
  }

  // One request and its reply; false when the connection ends, as it does
  // after the `last` request.
  bool exchange(const HelperHandler& handler, bool last) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec = readHead(parser);
    if (ec) {
      // A head that is too large or malformed gets the server's own answer;
      // a slow or broken one is closed without a word.
      if (ec == http::error::header_limit)
        plainReply(431);
      else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        plainReply(400);
      return false;
    }
    auto& req = parser.get();
    if (!enter(Phase::handler)) return false;

    HelperRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (auto it = req.find(http::field::origin); it != req.end()) request.origin = std::string(it->value());
    const bool expectContinue = req.version() >= 11 && equalAsciiFold(req[http::field::expect], "100-continue");
    bool continueSent = false, bodyBroken = false;
    request.readBody = [&](char* out, std::size_t n) -> std::size_t {
      if (phase_ != Phase::body && !enter(Phase::body)) bodyBroken = true;
      while (!bodyBroken && !parser.is_done() && n > 0) {
        if (expectContinue && !continueSent) {
          // The body's time runs from here: a client that asked and then
          // sends nothing meets the body's limits.
          continueSent = true;
          if (writeAll("HTTP/1.1 100 Continue\r\n\r\n")) bodyBroken = true;
          continue;
        }
        parser.get().body().data = out;
        parser.get().body().size = n;
        error_code e = await([&](auto h) { http::async_read_some(socket_, buffer_, parser, h); });
        if (e == http::error::need_buffer) e = {};
        if (e) {
          bodyBroken = true;
          return 0;
        }
        std::size_t got = n - parser.get().body().size;
        if (!enter(Phase::body)) {
          // Its time ran out as the bytes came: they are not used.
          bodyBroken = true;
          return 0;
        }
        if (got > 0) return got;
      }
      return 0;
    };

    request.bodyRead = [&] { return phase_ != Phase::body || enter(Phase::handler); };

    HelperResponse response;
    if (routeable(request, response)) handler(response, request);
    if (phase_ == Phase::body && !enter(Phase::handler)) return false;

    // The reply never waits for a body the route did not read: what has
    // already arrived of it is skipped, and if that is not all, the
    // connection closes after the reply.
    bool close = last || !req.keep_alive() || bodyBroken || room_->draining();
    if (!close && !parser.is_done()) {
      if (expectContinue && !continueSent) {
        close = true;  // the client may not send the body it announced
      } else {
        std::size_t rounds = skipLimit / 16384;
        while (!parser.is_done() && !bodyBroken && rounds-- > 0 && skipArrived(parser, bodyBroken)) {
        }
        close = !parser.is_done() || bodyBroken;
      }
    }
    if (!enter(Phase::reply)) return false;
    if (writeResponse(response, request.method == "HEAD", close)) return false;
    if (close) {
      lingeringClose();
      return false;
    }
    return true;
  }

  // Request targets that never reach the router: "*", absolute forms, and
  // targets over the length limit.
  bool routeable(HelperRequest& request, HelperResponse& response) {
    std::string& t = request.target;
    if (t.size() > maxRequestTarget) {
      response.status = 414;
      response.set("Content-Type", "text/plain; charset=utf-8");
      response.body = "414 URI Too Long";
      return false;
    }
    if (t == "*") {
      response.status = request.method == "OPTIONS" ? 200 : 400;
      return false;
    }
    if (!t.empty() && t.front() != '/') {
      std::size_t scheme = t.find("://");
      if (scheme == std::string::npos) {
        response.status = 400;
        return false;
      }
      std::size_t path = t.find_first_of("/?", scheme + 3);
      t = path == std::string::npos ? std::string("/") : (t[path] == '?' ? "/" : "") + t.substr(path);
    }
    return true;
  }

  error_code writeResponse(const HelperResponse& r, bool head, bool close) {
    std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) {
      text += name;
      text += ": ";
      text += value;
      text += "\r\n";
    }
    if (close) text += "Connection: close\r\n";
    text += "Date: " + httpDate() + "\r\n";
    const bool hasBody = r.status >= 200 && r.status != 204 && r.status != 304;
    if (hasBody) text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    text += "\r\n";
    return writeAll(text, hasBody && !head ? std::string_view(r.body) : std::string_view());
  }

  void plainReply(int status) {
    HelperResponse r;
    r.status = status;
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::to_string(status) + " " + reason(status);
    if (enter(Phase::reply) && !writeResponse(r, false, true)) lingeringClose();
  }

  // Ends sending, then reads what the client still sends for a moment, so
  // that unread data does not turn the close into a reset that would lose
  // the reply on its way.
  void lingeringClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!enter(Phase::closing)) return;
    char sink[16384];
    for (;;) {
      std::size_t n = 0;
      if (await([&](auto h) { socket_.async_read_some(asio::buffer(sink), h); }, &n)) break;
    }
  }

  asio::io_context ioc_{1};  // first, so that it outlives the socket
  tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_{bufferLimit};
  Room* room_ = nullptr;
  // Phase and generation change only on the connection's own thread; the
  // closures that interrupt() posts run there too.
  Phase phase_ = Phase::firstRequest;
  std::uint32_t generation_ = 0;
  Clock::time_point connected_, headStart_, bodyStart_;
};

}  // namespace

struct HelperServer::Impl : std::enable_shared_from_this<HelperServer::Impl>, Room {
  explicit Impl(const HelperLimits& l) : Room(l) {}

  // A connection's place, guarded by `mutex`.
  struct Place {
    std::shared_ptr<Connection> connection;
    bool waiting = true;   // waits for a request: may be evicted
    bool served = false;   // has answered a request (keep-alive)
    bool evicted = false;  // its place was given away; it is on its way out
    bool expired = false;  // its phase ran past its deadline; it is on its way out
    Phase phase = Phase::firstRequest;
    std::int64_t since = 0;     // when it began to wait
    std::int64_t deadline = 0;  // of its phase, 0 for none
    std::uint32_t generation = 0;
  };

  // Accepting, on the serving thread only: one accept waits at a time, or
  // one accepted connection waits for a place, or set-up backs off.
  enum class Accept { idle, accepting, holding, backingOff, stopped };

  asio::io_context ioc;  // first, so that it outlives the acceptor
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  asio::steady_timer watchdog{ioc};
  bool watching = false;  // on the serving thread only
  Accept accepting = Accept::idle;
  // Accepted, waiting for a place (Accept::holding); set and taken on the
  // serving thread under `mutex`, which the connections read it under.
  std::shared_ptr<Connection> held;
  std::chrono::milliseconds backoff{0};
  std::shared_ptr<const HelperHandler> handler;

  mutable std::mutex mutex;
  std::condition_variable emptied;
  std::list<Place> places;
  std::size_t evicted = 0;  // places whose connection is on its way out
  bool stopping = false;

  // Everything that sets up a connection may fail for lack of descriptors,
  // memory or threads: then the connection idle the longest gives back what
  // it holds, and after a little while set-up is tried again, as after a
  // failed accept. Serving ends only when the listener itself fails.
  void backOff(bool needRoom = true) {
    if (accepting == Accept::stopped) return;
    if (needRoom) {
      std::lock_guard<std::mutex> lock(mutex);
      evictOldestWaiting();
    }
    backoff = std::min<std::chrono::milliseconds>(std::chrono::seconds(1),
                                                  backoff.count() ? backoff * 2 : std::chrono::milliseconds(5));
    retry.expires_after(backoff);
    retry.async_wait([self = shared_from_this()](error_code e) {
      if (e || self->accepting != Accept::backingOff) return;
      self->accepting = Accept::idle;
      if (auto c = self->takeHeld()) return self->admit(c);
      self->accept();
    });
    accepting = Accept::backingOff;
  }

  std::shared_ptr<Connection> takeHeld() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(held, nullptr);
  }

  // A place may have come free (posted by the connections): the held
  // connection tries again. In any other state there is nothing to do.
  // After an exception on the serving thread: whatever should wait and does
  // not is started again.
  void recover() {
    if (accepting == Accept::idle && acceptor.is_open()) backOff(true);
    bool any;
    {
      std::lock_guard<std::mutex> lock(mutex);
      any = !places.empty();
    }
    if (any) watch();
  }

  void placeFreed() {
    if (accepting != Accept::holding) return;
    accepting = Accept::idle;
    if (auto c = takeHeld()) admit(c);
  }

  void accept() {
    if (accepting != Accept::idle || !acceptor.is_open()) return;
    std::shared_ptr<Connection> c;
    try {
      c = std::make_shared<Connection>();
    } catch (...) {
      return backOff();
    }
    acceptor.async_accept(c->socket(), [self = shared_from_this(), c](error_code ec) {
      if (self->accepting != Accept::accepting) return;  // stopped
      self->accepting = Accept::idle;
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (ec) {
        if (!temporary(ec)) return;  // the listener failed: serving ends
        return self->backOff(ec != asio::error::connection_aborted && ec != asio::error::connection_reset);
      }
      self->admit(c);
    });
    // Only once the accept waits: if starting it threw, serve() retries.
    accepting = Accept::accepting;
  }

  // A new connection gets a place: a free one, else that of the connection
  // waiting the longest; with none waiting it is held, and accepting waits.
  void admit(const std::shared_ptr<Connection>& c) {
    std::list<Place>::iterator place;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        c->closeSocket();
        return;
      }
      if (places.size() - evicted >= limits.maxConnections && !evictOldestWaiting()) {
        held = c;  // a connection that ends or begins to wait makes room
        accepting = Accept::holding;
        return;
      }
      // Until its thread has read a request it waits for one: counted so
      // from the start, the count never shows it busy before a request came.
      place = places.insert(places.end(), Place{c});
      place->since = ticks(Clock::now());
      c->place = &*place;
    }
    try {
      std::thread([self = shared_from_this(), c, place] {
        try {
          c->serve(*self->handler, *self);
        } catch (...) {
          // A failed connection ends alone; the service goes on.
        }
        c->closeSocket();
        self->finished(place);
      }).detach();
    } catch (...) {
      // No thread for now: keep the connection and try again shortly.
      {
        std::lock_guard<std::mutex> lock(mutex);
        places.erase(place);
        held = c;
      }
      return backOff();
    }
    backoff = {};
    watch();
    accept();
  }

  // With the mutex held: closes the keep-alive connection waiting the
  // longest, else the new one that has waited longest for its first request.
  // A new connection gets a moment to send it first: one accepted in a burst
  // has its request on the way, and closing it would lose that request.
  bool evictOldestWaiting() {
    const std::int64_t now = ticks(Clock::now());
    Place* oldest = nullptr;
    auto before = [](const Place& a, const Place& b) {
      if (a.served != b.served) return a.served;
      return a.since < b.since;
    };
    for (auto& p : places) {
      if (p.evicted || !p.waiting || (!p.served && now - p.since < freshGrace.count())) continue;
      if (!oldest || before(p, *oldest)) oldest = &p;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    ++evicted;
    oldest->connection->interrupt(oldest->generation);
    return true;
  }

  // From the connections' own threads.
  bool enter(Connection& c, Phase p, std::uint32_t generation, std::int64_t deadline) override {
    bool freed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      Place& place = *static_cast<Place*>(c.place);
      if (place.evicted || place.expired) return false;
      if (stopping && !(inRequest(place.phase) && inRequest(p))) return false;
      place.phase = p;
      place.generation = generation;
      place.deadline = deadline;
      const bool waiting = waitsForRequest(p);
      if (waiting && !place.waiting) {
        place.since = ticks(Clock::now());
        place.served = true;
        freed = held != nullptr;  // the held connection may take this place
      }
      place.waiting = waiting;
    }
    if (freed) asio::post(ioc, [self = shared_from_this()] { self->placeFreed(); });
    return true;
  }

  // Phases of a request that has begun: it runs to its reply when serving
  // stops.
  static bool inRequest(Phase p) {
    return p == Phase::body || p == Phase::handler || p == Phase::reply || p == Phase::closing;
  }

  bool draining() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  // From a connection's own thread, which ends after this: nothing here may
  // throw out of it.
  void finished(std::list<Place>::iterator place) noexcept {
    bool last, freed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (place->evicted) --evicted;
      places.erase(place);
      last = places.empty();
      freed = held != nullptr;
      if (last) emptied.notify_all();
    }
    try {
      // Without this post the watchdog's next round lets the held one in.
      if (freed) asio::post(ioc, [self = shared_from_this()] { self->placeFreed(); });
      // When the last connection has gone, what its threads freed goes
      // back to the system: an idle helper stays small.
      if (last) releaseFreeMemory();
    } catch (...) {
    }
  }

  // Four times a second while connections are open: closes those whose
  // phase has run past its deadline. It keeps running whatever one check
  // throws.
  // A place whose deadline has passed is marked expired first, under the
  // lock its connection enters phases under, so the connection either
  // entered its next phase before (and has a new deadline) or never will.
  void watch() {
    if (watching) return;
    watchdog.expires_after(std::chrono::milliseconds(250));
    watchdog.async_wait([self = shared_from_this()](error_code e) {
      self->watching = false;
      if (e) return;
      const std::int64_t now = ticks(self->limits.watchdogClock ? self->limits.watchdogClock() : Clock::now());
      bool any = true;
      try {
        std::lock_guard<std::mutex> lock(self->mutex);
        for (auto& p : self->places) {
          if (!p.expired && (p.deadline == 0 || now < p.deadline)) continue;
          p.expired = true;
          try {
            p.connection->interrupt(p.generation);
            p.deadline = 0;  // once per phase
          } catch (...) {
            // Tried again on the next round.
          }
        }
        any = !self->places.empty();
      } catch (...) {
      }
      // A new connection that was too fresh to make room may do so now.
      if (self->accepting == Accept::holding) self->placeFreed();
      if (any) self->watch();
    });
    watching = true;
  }
};

HelperServer::HelperServer(HelperLimits limits) : impl_(std::make_shared<Impl>(limits)) { limitHeapArenas(); }

HelperServer::~HelperServer() {
  stop();
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->emptied.wait(lock, [&] { return impl_->places.empty(); });
}

bool HelperServer::listen(std::uint16_t port) {
  error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return false;
#ifdef _WIN32
  // No other socket may bind this port while we hold it, in any mode.
  a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // Lets a restarted helper listen while old connections linger; unlike
  // SO_REUSEPORT it never lets two listeners share the port.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return false;
  }
  return true;
}

std::uint16_t HelperServer::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool HelperServer::serve(HelperHandler handler) {
  auto impl = impl_;
  if (!impl->acceptor.is_open()) return true;
  impl->handler = std::make_shared<const HelperHandler>(std::move(handler));
  // Only the listener's failure ends serving: anything a connection's set-up
  // throws is retried (see backOff).
  // Whatever threw, the state says what still waits: an accept or a retry
  // that never started is started again, and so is the watchdog.
  bool started = false;
  for (;;) {
    try {
      if (!started) {
        started = true;
        impl->accept();
      }
      impl->recover();
      impl->ioc.run();
      break;
    } catch (...) {
    }
  }
  // Requests that were in their handlers when serving stopped get their
  // replies; each phase keeps its limit.
  std::unique_lock<std::mutex> lock(impl->mutex);
  impl->emptied.wait(lock, [&] { return impl->places.empty(); });
  return true;
}

std::size_t HelperServer::openConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->places.size();
}

std::size_t HelperServer::idleConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::size_t n = 0;
  for (auto& p : impl_->places) n += !p.evicted && p.waiting;
  return n;
}

void HelperServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    // A request that has begun runs on to its reply (enter() lets only its
    // phases go on); the others close now.
    for (auto& p : impl_->places)
      if (!Impl::inRequest(p.phase)) p.connection->close();
  }
  // Weakly held: a server that never served must not keep itself alive.
  // The watchdog runs on while connections remain.
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) {
      error_code ignored;
      impl->accepting = Impl::Accept::stopped;
      impl->acceptor.close(ignored);
      impl->retry.cancel();
      if (auto held = impl->takeHeld()) held->closeSocket();
    }
  });
}

bool runHelper(const std::string& home) {
  HelperServer server;
  if (!server.listen(helperPort)) return false;
  return server.serve(helperService(home));
}

}  // namespace kc
