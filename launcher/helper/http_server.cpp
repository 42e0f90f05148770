// The print helper's HTTP/1.1 server: Boost.Beast parses requests, each
// connection runs on a thread of its own with an io_context of its own
// (http_connection.*), and replies are written as the router left them.
// Here: the connections' places, accepting and the watchdog. The number of
// connections is bounded; idle ones make room for new ones and close after
// an idle limit.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "helper.h"
#include "http_connection.h"

namespace kc {

using namespace httpd;

namespace {

// Errors of accept that pass: too many open files, no buffers, an aborted
// handshake. Anything else ends serving.
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::would_block;
}

// How long a new connection may wait for its first request before it can be
// closed to make room.
constexpr std::chrono::milliseconds freshGrace{1000};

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
  // Places of event streams: counted apart (the events bound them), so
  // that streams never take the places prints need.
  std::size_t streaming = 0;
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
      if (places.size() - evicted - streaming >= limits.maxConnections && !evictOldestWaiting()) {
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
      if (streams(p) != streams(place.phase)) {
        streaming += streams(p) ? 1 : std::size_t(-1);
        // A request became a stream: its place is free for a print.
        freed = held != nullptr;
      }
      place.phase = p;
      place.generation = generation;
      place.deadline = deadline;
      const bool waiting = waitsForRequest(p);
      if (waiting && !place.waiting) {
        place.since = ticks(Clock::now());
        place.served = true;
        freed = freed || held != nullptr;  // the held connection may take this place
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
      if (streams(place->phase)) --streaming;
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
