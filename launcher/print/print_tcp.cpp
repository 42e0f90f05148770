// Network printers: raw TCP, the same on every system.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "address.h"
#include "escpos.h"
#include "os.h"
#include "print.h"
#include "sendqueue.h"

namespace kc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The endpoint of "host:port" with a literal address. A host with a colon
// must be bracketed, so "::ffff:10.0.0.1:9100" is no address at all.
std::optional<tcp::endpoint> endpointOf(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) return std::nullopt;
  auto v4 = parseIPv4(host);
  if (!v4) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(*v4), std::uint16_t(port));
}

std::string endpointText(const tcp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

// Lower-case wording, as the other messages have it.
std::string writeFailure(error_code ec, bool timedOut) {
  if (timedOut) return "i/o timeout";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == asio::error::connection_aborted) return "connection aborted";
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = char(m[0] + 32);
  while (!m.empty() && (m.back() == '.' || m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
  return m;
}

using Clock = std::chrono::steady_clock;

constexpr auto connectLimit = std::chrono::seconds(4);
constexpr auto writeLimit = std::chrono::seconds(10);
// After the write, for the printer to acknowledge the next byte: a printer
// that takes none for this long is as one that takes no data.
constexpr auto stallLimit = std::chrono::seconds(10);
// And for all of it: a printer that takes a little every few seconds would
// otherwise hold the print for as long as it likes. A large slip (a logo, a
// raster receipt) gets longer, at a pace well below the slowest printers', so
// that it is never given up on while it is still going out as it should.
constexpr auto handOverLimit = std::chrono::seconds(30);
constexpr std::uint64_t handOverPace = 8 << 10;  // bytes a second
// How often the send queue is asked about at most while it empties.
constexpr auto ackPoll = std::chrono::milliseconds(20);
// After the reply, for the printer to close its side once ours has ended;
// connections ending so at once at most.
constexpr auto drainLimit = std::chrono::seconds(10);
constexpr std::size_t maxDraining = 64;
constexpr auto drainEvery = std::chrono::milliseconds(10);
// For one round of status answers; printers answer DLE EOT at once.
constexpr auto statusBudget = std::chrono::milliseconds(1500);
constexpr auto pollEvery = std::chrono::milliseconds(500);
// What one call reads of a printer at most: status answers are a few bytes.
constexpr std::size_t readCap = 64 * 1024;

constexpr std::string_view silentReason = "the printer does not answer status requests";
constexpr std::string_view noiseReason = "the printer sends data that is not a status answer";
constexpr std::string_view unpairedReason = "the printer sends status answers nobody asked for";
constexpr std::string_view echoReason = "the printer sends back what it is sent";
constexpr std::string_view echoAfterSlip =
    "the printer sends back what it is sent: the slip was sent, whether it printed cannot be known";
// After a round that shows a fault, for an answer more than was asked.
constexpr auto settleTime = std::chrono::milliseconds(500);
// A printer that answered nothing before the slip is given this long after
// it to say anything at all (a late status answer, the process id); then
// the connection is closed, since the printer may serve one at a time.
constexpr auto silentGrace = std::chrono::seconds(3);
constexpr std::string_view silentAfterSlip =
    "the printer answers nothing: the slip was sent, whether it printed cannot be known";

// One connection to a printer, driven by one thread at a time. Each wait runs
// the io_context until its condition or its deadline; a read or a request
// still pending then stays pending for the next wait, into buffers of the
// connection's own, so nothing is ever cancelled halfway.
class Connection {
 public:
  explicit Connection(const tcp::endpoint& remote) : remote_(remote) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connect() {
    bool settled = false, connected = false;
    socket_.async_connect(remote_, [&](error_code e) {
      settled = true;
      connected = !e;
    });
    runUntil(Clock::now() + connectLimit, [&] { return settled; });
    if (!settled) {
      error_code ignored;
      socket_.cancel(ignored);
      socket_.close(ignored);
      runUntil(Clock::time_point::max(), [&] { return settled; });  // the handler refers to this frame
    }
    if (connected) {
      error_code e;
      auto ep = socket_.local_endpoint(e);
      local_ = e ? std::string("?") : endpointText(ep);
    }
    return connected;
  }

  struct Written {
    error_code error;
    bool timedOut = false;
    std::size_t bytes = 0;
    bool failed() const { return timedOut || error; }
  };

  // Writes `first` then `second` within `limit` (after a request still
  // going, which is part of the same stream).
  Written write(std::string_view first, std::string_view second, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    Written w;
    if (!runUntil(until, [&] { return !requestGoing_; })) {
      w.timedOut = true;
      abandon();
      return w;
    }
    if (requestError_) {
      w.error = requestError_;
      return w;
    }
    bool settled = false;
    std::array<asio::const_buffer, 2> parts{asio::buffer(first.data(), first.size()),
                                            asio::buffer(second.data(), second.size())};
    asio::async_write(socket_, parts, [&](error_code e, std::size_t n) {
      settled = true;
      w.error = e;
      w.bytes = n;
      written_ += n;
    });
    if (!runUntil(until, [&] { return settled; })) {
      w.timedOut = true;
      abandon();  // a pending send is not always ended by close alone
      runUntil(Clock::time_point::max(), [&] { return settled; });
    }
    return w;
  }

  std::string writeMessage(const Written& w) const {
    return "write tcp " + local_ + "->" + endpointText(remote_) + ": " + writeFailure(w.error, w.timedOut);
  }

  // Whether the printer has acknowledged every byte written so far, asked
  // of the system now (and remembered once true). None when the system
  // cannot tell.
  std::optional<bool> acknowledged() {
    if (acknowledged_) return true;
    if (!socket_.is_open()) return std::nullopt;
    auto left = unacknowledgedBytes(std::intptr_t(socket_.native_handle()), written_);
    if (!left) return std::nullopt;
    if (*left < unacknowledged_) lastProgress_ = Clock::now();
    unacknowledged_ = *left;
    acknowledged_ = *left == 0 && !requestGoing_;
    return acknowledged_;
  }
  // From the end of a write on: no acknowledgement came for `stallLimit`,
  // or not all of them within `handOverLimit`.
  bool stalled() const {
    const auto now = Clock::now();
    return now - lastProgress_ >= stallLimit || now - handOverFrom_ >= handOverLimit_;
  }
  void acknowledgementsFrom(Clock::time_point t) {
    lastProgress_ = handOverFrom_ = t;
    handOverLimit_ = handOverLimit + std::chrono::seconds(written_ / handOverPace);
    unacknowledged_ = std::numeric_limits<std::uint64_t>::max();
  }
  // Asked again each time bytes arrive, before they are handed over: the
  // acknowledgement of the slip's end comes with or before the answer to
  // what followed it.
  void trackAcknowledgements() { trackAcknowledgements_ = true; }
  bool knownAcknowledged() const { return acknowledged_; }

  // Starts sending a short request without waiting for it, once an earlier
  // one has gone (waiting for that until `until`); false when it could not.
  bool request(std::string_view bytes, Clock::time_point until) {
    if (!runUntil(until, [&] { return !requestGoing_ || ended_; }) || ended_) return false;
    if (requestError_) return false;
    request_.assign(bytes);
    requestGoing_ = true;
    acknowledged_ = false;
    asio::async_write(socket_, asio::buffer(request_), [this](error_code e, std::size_t n) {
      requestGoing_ = false;
      written_ += n;
      if (e) requestError_ = e;
    });
    return true;
  }

  // What has arrived already, without waiting (nothing once capped).
  std::string_view pending() {
    if (arrived_ == 0 && reading_) runUntil(Clock::now(), [&] { return arrived_ > 0 || !reading_; });
    if (arrived_ > 0) return handOver();
    error_code e;
    std::size_t n = socket_.available(e);
    if (e || n == 0 || reading_ || ended_ || capped()) return {};
    n = socket_.read_some(asio::buffer(buffer_.data(), std::min(n, buffer_.size())), e);
    if (e) return {};
    total_ += n;
    return {buffer_.data(), n};
  }

  // The next bytes the printer sends, waiting until `until` at most: empty
  // when none came by then, when the connection ended or when capped. One
  // read is in flight at a time, and what it brought is handed over before
  // the next starts, whichever wait it completed in: the view is valid until
  // the next call. `counted`: the bytes count against readCap (what is
  // only dropped does not).
  std::string_view read(Clock::time_point until, bool counted = true) {
    if (arrived_ > 0) return handOver(counted);
    if (!reading_ && !ended_ && !(counted && capped())) startRead();
    runUntil(until, [&] { return arrived_ > 0 || ended_ || requestError_; });
    return handOver(counted);
  }

  // The printer closed the connection, or it failed.
  bool ended() const { return ended_ || requestError_; }
  // It failed (reset, aborted), rather than closed its side.
  error_code failure() const { return requestError_ ? requestError_ : readError_; }
  bool capped() const { return total_ >= readCap; }

  // One step of the end, run after the reply by the closer: our side ends
  // once no request is going (the printer reads the end of the stream after
  // the slip), and what the printer still sends is read and dropped until it
  // closes too. Closing a socket with bytes of the printer still unread
  // resets the connection, and a reset makes the printer drop what it has
  // not read yet. True once the printer's side has ended.
  bool drainStep() {
    if (!socket_.is_open() || ended_) return true;
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
    if (ended_) return true;
    if (!shut_ && !requestGoing_) {
      shut_ = true;
      error_code e;
      socket_.shutdown(tcp::socket::shutdown_send, e);
      if (e) return true;
    }
    arrived_ = 0;
    if (!reading_) startRead();
    ioc_.poll();
    arrived_ = 0;
    return ended_;
  }
  // Handlers still pending are dropped with the io_context, never run.
  ~Connection() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void startRead() {
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [this](error_code e, std::size_t n) {
      reading_ = false;
      if (n > 0 && trackAcknowledgements_ && !acknowledged_) (void)acknowledged();
      arrived_ = n;
      if (e) {
        ended_ = true;
        if (e != asio::error::eof) readError_ = e;
      }
    });
  }

  // Runs handlers until `done` or `until`; whether `done`.
  bool runUntil(Clock::time_point until, const std::function<bool()>& done) {
    if (done()) return true;
    expired_ = false;
    const unsigned generation = ++generation_;
    timer_.expires_at(until);
    timer_.async_wait([this, generation](error_code e) {
      if (!e && generation == generation_) expired_ = true;
    });
    while (!done() && !expired_) {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.run_one();
    }
    timer_.cancel();
    return done();
  }

  std::string_view handOver(bool counted = true) {
    std::size_t n = std::exchange(arrived_, 0);
    if (counted) total_ += n;
    return {buffer_.data(), n};
  }

  void abandon() {
    error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
    ended_ = true;
  }

  asio::io_context ioc_;  // first, so that it outlives the socket
  tcp::socket socket_{ioc_};
  asio::steady_timer timer_{ioc_};
  unsigned generation_ = 0;
  bool expired_ = false;
  tcp::endpoint remote_;
  std::string local_ = "?";

  std::array<char, 512> buffer_{};
  bool reading_ = false, ended_ = false, shut_ = false;
  std::size_t arrived_ = 0, total_ = 0;
  error_code readError_;

  std::string request_;
  bool requestGoing_ = false;
  error_code requestError_;

  std::uint64_t written_ = 0;
  std::uint64_t unacknowledged_ = std::numeric_limits<std::uint64_t>::max();
  Clock::time_point lastProgress_ = Clock::now(), handOverFrom_ = lastProgress_;
  Clock::duration handOverLimit_ = handOverLimit;
  bool acknowledged_ = false, trackAcknowledgements_ = false;
};

// The ends of connections, after their replies: one thread for the process
// steps each connection's drain until its printer closes or drainLimit
// passes. At most maxDraining at once: past that the oldest is closed at
// once, so a printer that never closes costs no more than a place.
class Closer {
 public:
  static Closer& instance() {
    static Closer* closer = new Closer;  // never destroyed: its thread may outlive main
    return *closer;
  }

  void adopt(std::unique_ptr<Connection> c) {
    if (!c || c->drainStep()) return;
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_ && !start()) return;  // no thread: closed now, as before there was one
      if (draining_.size() + stepping_ >= maxDraining) {
        if (draining_.empty()) return;  // all of them in the step going: this one is closed now
        dropped = std::move(draining_.front().connection);
        draining_.pop_front();
      }
      draining_.push_back({std::move(c), Clock::now() + drainLimit});
    }
    changed_.notify_one();
  }

  std::size_t draining() {
    std::lock_guard<std::mutex> lock(mutex_);
    return draining_.size() + stepping_;
  }

 private:
  struct Draining {
    std::unique_ptr<Connection> connection;
    Clock::time_point until;
  };

  bool start() {
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::exception&) {
    }
    return started_;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !draining_.empty(); });
      std::deque<Draining> batch;
      batch.swap(draining_);
      stepping_ = batch.size();
      lock.unlock();
      const auto now = Clock::now();
      for (auto it = batch.begin(); it != batch.end();) {
        if (it->connection->drainStep() || now >= it->until)
          it = batch.erase(it);
        else
          ++it;
      }
      lock.lock();
      stepping_ = 0;
      // New ones came meanwhile: together they keep within the cap.
      while (!batch.empty() && batch.size() + draining_.size() > maxDraining) batch.pop_front();
      for (auto& d : draining_) batch.push_back(std::move(d));
      draining_.swap(batch);
      if (!draining_.empty()) changed_.wait_for(lock, drainEvery);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Draining> draining_;
  std::size_t stepping_ = 0;
  bool started_ = false;
};

// A connection for one print or status question on the calling thread; its
// end (the drain and the close) is the closer's, after the reply.
class Link {
 public:
  explicit Link(const tcp::endpoint& remote) : c_(std::make_unique<Connection>(remote)) {}
  ~Link() { Closer::instance().adopt(std::move(c_)); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  using Written = Connection::Written;
  bool connect() { return c_->connect(); }
  Written write(std::string_view first, std::string_view second, Clock::duration limit) {
    Written w = c_->write(first, second, limit);
    c_->acknowledgementsFrom(Clock::now());
    return w;
  }
  std::string writeMessage(const Written& w) const { return c_->writeMessage(w); }
  bool request(std::string_view bytes, Clock::time_point until) { return c_->request(bytes, until); }
  std::string_view pending() { return c_->pending(); }
  std::string_view read(Clock::time_point until, bool counted = true) { return c_->read(until, counted); }
  bool ended() const { return c_->ended(); }
  bool capped() const { return c_->capped(); }
  std::optional<bool> acknowledged() { return c_->acknowledged(); }
  bool knownAcknowledged() const { return c_->knownAcknowledged(); }
  void trackAcknowledgements() { c_->trackAcknowledgements(); }
  bool stalled() const { return c_->stalled(); }
  error_code failure() const { return c_->failure(); }

  // The printer has every byte of the slip: waits after the write until the
  // system's send queue is empty, reading and dropping what the printer
  // sends meanwhile (which keeps its side from filling up), for as long as
  // acknowledgements keep coming. The error of a write that failed when they
  // stop or the connection fails first; none also where the system cannot
  // tell (the write's end is then all that is known).
  std::optional<Written> awaitHandedOver() {
    auto step = std::chrono::milliseconds(1);
    for (;;) {
      auto done = acknowledged();
      if (!done || *done) return std::nullopt;
      if (error_code e = failure()) return Written{e, false, 0};
      if (stalled()) return Written{{}, true, 0};
      (void)read(Clock::now() + step, false);
      step = std::min<std::chrono::milliseconds>(step * 2, ackPoll);
    }
  }

 private:
  std::unique_ptr<Connection> c_;
};

// The address and port rules of every network print, in sendTCP's words.
Error refusal(std::string_view ip, std::int64_t port) {
  if (!privateIP(ip)) return std::string(ip) + " is not a local network address";
  if (port < 9100 || port > 9109) return "port " + std::to_string(port) + ": printers use 9100";
  return std::nullopt;
}

std::string unreachableText(std::string_view ip, std::int64_t port) {
  return "could not reach the printer at " + std::string(ip) + ":" + std::to_string(port);
}

struct StatusCheck {
  Readiness state = Readiness::unknown;
  std::string reason;
};

// Rounds of real-time status on one connection: DLE EOT 1 to 4, each asked
// only once the answer to the one before has come, so that every answer
// pairs with its own request and a late one is still known for what it is.
class StatusRounds {
 public:
  StatusRounds(Link& link, escpos::ReplyReader& replies) : link_(link), replies_(replies) {}

  void begin() {
    replies_.newRound();
    next_ = 1;
  }
  // Sends the round's next request if the one before has been answered.
  void advance(Clock::time_point until) {
    if (next_ < 1 || next_ > 4 || replies_.statusPending() || link_.capped()) return;
    if (link_.request(escpos::statusRequest(next_), until)) replies_.askedStatus(next_++);
  }
  // The round going has all four answers.
  bool done() const { return next_ > 4 && !replies_.statusPending(); }
  bool going() const { return next_ != 0 && !done(); }
  void end() { next_ = 0; }

 private:
  Link& link_;
  escpos::ReplyReader& replies_;
  int next_ = 0;  // the request to ask next; 0: no round going
};

// Asks one round of real-time status (after reading away what was already
// there) and reads the answers for statusBudget at most. A request still
// unanswered then stays open: its answer, when it comes, is still its own.
StatusCheck askStatus(Link& link, escpos::ReplyReader& replies, StatusRounds& rounds) {
  for (std::string_view b = link.pending(); !b.empty(); b = link.pending()) replies.take(b);
  const auto until = Clock::now() + statusBudget;
  rounds.begin();
  for (;;) {
    rounds.advance(until);
    if (rounds.done() || !replies.statusPending() || link.ended() || link.capped() || Clock::now() >= until ||
        replies.echoed())
      break;
    replies.take(link.read(until));
  }
  if (rounds.done()) {
    rounds.end();
    // A printer that answers twice shifts its answers onto the next
    // requests: a fault they seem to show holds only if no answer follows
    // the round's last one.
    if (!replies.roundDoubtful() && escpos::assess(replies.answers()).state == Readiness::notReady) {
      const auto settled = Clock::now() + settleTime;
      while (!replies.roundDoubtful() && !link.ended() && !link.capped() && Clock::now() < settled)
        replies.take(link.read(settled));
    }
  }
  if (replies.echoed()) return {Readiness::unknown, std::string(echoReason)};
  if (link.capped()) return {Readiness::unknown, std::string(noiseReason)};
  if (replies.roundDoubtful()) return {Readiness::unknown, std::string(unpairedReason)};
  if (!replies.anyAnswer()) return {Readiness::unknown, std::string(silentReason)};
  escpos::Assessment a = escpos::assess(replies.answers());
  return {a.state, std::string(a.reason)};
}

// What became of a slip that went out to a printer that then stopped.
std::string stoppedWithSlip(std::string_view reason) {
  std::string_view then = "prints once the printer is ready again";
  if (reason == reasons::paperOut) then = "prints when paper is loaded";
  if (reason == reasons::coverOpen) then = "prints when the cover is closed";
  if (reason == reasons::offline) then = "prints when the printer is back online";
  if (reason == reasons::printerError) then = "prints if the error clears";
  return std::string(reason) + ": the slip waits in the printer and " + std::string(then);
}

std::string secondsText(std::chrono::milliseconds d) {
  long long tenths = (d.count() + 50) / 100;
  std::string s = std::to_string(tenths / 10);
  if (tenths % 10) s += "." + std::to_string(tenths % 10);
  return s + " s";
}

// A process id per confirmed print, drawn at random: helpers on other
// computers print to the same printers, and an id counted from the clock
// would be handed out by two helpers started alike. Never one the slip
// itself asks the printer for.
std::optional<escpos::ProcessId> nextProcessId(std::string_view data) {
  std::uint32_t n = 0;
  if (!randomBytes(&n, sizeof n)) {
    thread_local std::random_device device;
    n = device() ^ std::uint32_t(Clock::now().time_since_epoch().count());
  }
  return escpos::processIdApart(data, n);
}

constexpr std::string_view notStarted = "the slip was not sent";

constexpr std::string_view storedDataReason =
    "the slip asks the printer to send back data stored in it: whether it printed cannot be known";
constexpr std::string_view everyIdReason =
    "the slip asks the printer for every process id itself: whether it printed cannot be known";

// Printers (address and port) that answered a process id on an earlier
// connection: a GS r answer never tells for them. A few hundred at most;
// past that the memory starts again.
class KnowsProcessIds {
 public:
  static KnowsProcessIds& instance() {
    static KnowsProcessIds* known = new KnowsProcessIds;  // never destroyed: prints may outlive main
    return *known;
  }
  bool has(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(printers_.begin(), printers_.end(), printer) != printers_.end();
  }
  void add(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(printers_.begin(), printers_.end(), printer) != printers_.end()) return;
    if (printers_.size() >= 256) printers_.clear();
    printers_.push_back(printer);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> printers_;
};

}  // namespace

std::size_t tcpConnectionsEnding() { return Closer::instance().draining(); }

bool privateIP(std::string_view s) {
  auto a = parseIP(s);
  auto v4 = a ? a->ipv4() : std::nullopt;
  return v4 && (inLoopbackRange(*v4) || inPrivateRange(*v4));
}

Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data) {
  PrintResult r = sendTCPPlain(ip, port, data);
  if (r.outcome == Outcome::sent) return std::nullopt;
  return r.reason;
}

PrintResult sendTCPPlain(std::string_view ip, std::int64_t port, std::string_view data, const SendGate& mayStart) {
  if (Error refused = refusal(ip, port)) return {Outcome::failed, *refused, false};
  const PrintResult unreachable{Outcome::failed, unreachableText(ip, port), false};
  auto endpoint = endpointOf(std::string(ip) + ":" + std::to_string(port));
  if (!endpoint) return unreachable;
  bool sent = false;
  try {
    // Connect within 4 s, write everything within 10 s; nothing is read.
    Link link(*endpoint);
    if (!link.connect()) return unreachable;
    if (mayStart && !mayStart()) return {Outcome::failed, std::string(notStarted), false};
    Link::Written w = link.write(data, {}, writeLimit);
    sent = w.bytes > 0;
    if (w.failed()) return {Outcome::failed, link.writeMessage(w), sent};
    if (auto stopped = link.awaitHandedOver()) return {Outcome::failed, link.writeMessage(*stopped), true};
    return {Outcome::sent, {}, true};
  } catch (const std::exception&) {
    return sent ? PrintResult{Outcome::failed, unreachable.reason, true} : unreachable;
  }
}

PrinterStatus tcpStatus(std::string_view ip, std::int64_t port) {
  if (Error refused = refusal(ip, port)) return {refused, Readiness::unknown, {}};
  const std::string unreachable = unreachableText(ip, port);
  auto endpoint = endpointOf(std::string(ip) + ":" + std::to_string(port));
  try {
    if (endpoint) {
      Link link(*endpoint);
      if (link.connect()) {
        escpos::ReplyReader replies;
        StatusRounds rounds(link, replies);
        StatusCheck c = askStatus(link, replies, rounds);
        return {std::nullopt, c.state, c.reason};
      }
    }
  } catch (const std::exception&) {
  }
  return {std::nullopt, Readiness::notReady, unreachable};
}

PrintResult sendTCPConfirmed(std::string_view ip, std::int64_t port, std::string_view data,
                             std::chrono::milliseconds wait, const SendGate& mayStart) {
  if (Error refused = refusal(ip, port)) return {Outcome::failed, *refused, false};
  const PrintResult unreachable{Outcome::failed, unreachableText(ip, port), false};
  auto endpoint = endpointOf(std::string(ip) + ":" + std::to_string(port));
  if (!endpoint) return unreachable;
  bool sent = false;
  try {
    Link link(*endpoint);
    if (!link.connect()) return unreachable;

    // A printer that is not ready gets nothing.
    escpos::ReplyReader replies;
    StatusRounds rounds(link, replies);
    StatusCheck before = askStatus(link, replies, rounds);
    if (before.state == Readiness::notReady) return {Outcome::failed, before.reason, false};
    std::string warning = before.state == Readiness::ready ? before.reason : std::string();
    const bool answeredBefore = replies.anyByte();
    if (mayStart && !mayStart()) return {Outcome::failed, std::string(notStarted), false};

    // No id of ours can be told from stored data sent back: none is asked.
    const bool echoes = escpos::echoesStoredData(data);
    const std::optional<escpos::ProcessId> apart = echoes ? std::optional<escpos::ProcessId>() : nextProcessId(data);
    const std::string marker = apart ? escpos::completionRequest(*apart) : std::string();
    Link::Written w = link.write(data, marker, writeLimit);
    sent = w.bytes > 0;
    if (w.failed()) return {Outcome::failed, link.writeMessage(w), sent};
    link.trackAcknowledgements();
    if (!apart || replies.echoed()) {
      if (auto stopped = link.awaitHandedOver()) return {Outcome::failed, link.writeMessage(*stopped), true};
      if (replies.echoed()) return {Outcome::unknown, std::string(echoAfterSlip), true};
      return {Outcome::unknown, std::string(echoes ? storedDataReason : everyIdReason), true};
    }
    const escpos::ProcessId id = *apart;
    // A slip that asks the printer things itself gets answers of the same
    // shapes as ours: then only our process id tells, and status answers
    // after the slip cannot be paired with our requests.
    const bool slipAsks = escpos::asksForAnswers(data);
    const std::string printer = endpointText(*endpoint);
    replies.askedCompletion(id, slipAsks, KnowsProcessIds::instance().has(printer));
    struct Remember {
      const escpos::ReplyReader& replies;
      const std::string& printer;
      ~Remember() {
        if (replies.processIdsKnown()) KnowsProcessIds::instance().add(printer);
      }
    } remember{replies, printer};

    // The answer to the marker, or a stop that keeps it from coming. Status
    // is asked again while waiting (the round of the check before goes on if
    // it is still open), so that paper running out is told early. Until the
    // printer has acknowledged the whole slip, the send queue is asked about
    // as well: a slip still going out has not been handed over.
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(maxConfirmWait));
    const auto start = Clock::now(), until = start + wait;
    const auto silentUntil = answeredBefore ? Clock::time_point::max() : start + silentGrace;
    const bool polls = !slipAsks && !link.capped();
    auto nextPoll = start + pollEvery;
    std::optional<Clock::time_point> settled;       // a round that shows a fault holds from then on
    std::optional<Clock::time_point> paperSettled;  // a GS r answer holds from then on
    bool handedOver = false;
    auto ackStep = std::chrono::milliseconds(1);
    auto handOver = [&] {
      handedOver = true;
      replies.handedOver();
    };
    for (;;) {
      if (!handedOver) {
        auto done = link.acknowledged();
        if (!done) {
          // Where the system cannot tell (Windows before 10 1703), no moment
          // is known after which a GS r answer can only be ours: our
          // process id alone tells.
          handedOver = true;
        } else if (*done) {
          handOver();
        } else if (link.stalled()) {
          return {Outcome::failed, link.writeMessage({{}, true, 0}), true};
        }
      }
      if (replies.echoed()) return {Outcome::unknown, std::string(echoAfterSlip), true};
      if (replies.completed() && !replies.ownProcessId()) {
        // A GS r answer: a device that sends back what it gets, or talks
        // unasked, sends more after it. Only one that nothing unexplained
        // follows for settleTime counts.
        if (replies.noise()) return {Outcome::unknown, std::string(noiseReason), true};
        if (!paperSettled) paperSettled = Clock::now() + settleTime;
      }
      if (replies.completed() &&
          (replies.ownProcessId() || link.ended() || Clock::now() >= paperSettled.value_or(Clock::time_point()))) {
        std::uint8_t paper = replies.paperSensors().value_or(0);
        if (paper & 0x0C)
          return {Outcome::failed, std::string(reasons::paperOut) + ": the slip may not have printed in full", true};
        if (paper & 0x03) warning = reasons::paperNearEnd;
        return {Outcome::printed, warning, true};
      }
      if (polls && rounds.done()) {
        bool decided = true;
        if (!replies.roundDoubtful()) {
          escpos::Assessment a = escpos::assess(replies.answers());
          if (a.state == Readiness::notReady) {
            // An answer more than asked would show a shift: wait for one.
            if (!settled) settled = Clock::now() + settleTime;
            if (Clock::now() >= *settled) return {Outcome::failed, stoppedWithSlip(a.reason), true};
            decided = false;
          } else if (a.reason == reasons::paperNearEnd) {
            warning = a.reason;
          }
        }
        if (decided) {
          rounds.end();
          settled.reset();
          nextPoll = Clock::now() + pollEvery;
        }
      }
      if (link.capped()) return {Outcome::unknown, std::string(noiseReason), true};
      if (link.ended())
        return {Outcome::unknown, "the printer closed the connection before it confirmed the print", true};
      const auto now = Clock::now();
      if (now >= until) return {Outcome::unknown, "the printer did not confirm within " + secondsText(wait), true};
      if (!replies.anyByte() && now >= silentUntil) return {Outcome::unknown, std::string(silentAfterSlip), true};
      if (polls && !rounds.going() && !settled && now >= nextPoll) rounds.begin();
      if (polls) rounds.advance(until);
      auto readUntil = until;
      if (polls && !rounds.going()) readUntil = std::min(readUntil, settled ? *settled : nextPoll);
      if (!replies.anyByte()) readUntil = std::min(readUntil, silentUntil);
      if (paperSettled) readUntil = std::min(readUntil, *paperSettled);
      if (!handedOver) {
        readUntil = std::min(readUntil, now + ackStep);
        ackStep = std::min<std::chrono::milliseconds>(ackStep * 2, ackPoll);
      }
      std::string_view bytes = link.read(readUntil);
      if (!handedOver && link.knownAcknowledged()) handOver();  // asked as the bytes arrived, before them
      replies.take(bytes);
    }
  } catch (const std::exception&) {
    if (!sent) return unreachable;
    return {Outcome::unknown, "the print could not be followed", true};
  }
}

}  // namespace kc
