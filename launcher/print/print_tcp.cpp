// Network printers: raw TCP, the same on every system.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>

#include "address.h"
#include "escpos.h"
#include "print.h"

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
// For one round of status answers; printers answer DLE EOT at once.
constexpr auto statusBudget = std::chrono::milliseconds(1500);
constexpr auto pollEvery = std::chrono::milliseconds(500);
// What one call reads of a printer at most: status answers are a few bytes.
constexpr std::size_t readCap = 64 * 1024;

constexpr std::string_view silentReason = "the printer does not answer status requests";
constexpr std::string_view noiseReason = "the printer sends data that is not a status answer";

// One connection to a printer, driven on the calling thread. Each wait runs
// the io_context until its condition or its deadline; a read or a request
// still pending then stays pending for the next wait, into buffers of the
// link's own, so nothing is ever cancelled halfway.
class Link {
 public:
  explicit Link(const tcp::endpoint& remote) : remote_(remote) {}
  ~Link() {
    error_code ignored;
    socket_.close(ignored);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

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

  // Starts sending a short request without waiting for it; false while an
  // earlier one is still going.
  bool request(std::string_view bytes) {
    if (requestGoing_ || ended_) return false;
    request_.assign(bytes);
    requestGoing_ = true;
    asio::async_write(socket_, asio::buffer(request_), [this](error_code e, std::size_t) {
      requestGoing_ = false;
      if (e) requestError_ = e;
    });
    return true;
  }

  // What has arrived already, without waiting (nothing once capped).
  std::string_view pending() {
    error_code e;
    std::size_t n = socket_.available(e);
    if (e || n == 0 || reading_ || capped()) return {};
    n = socket_.read_some(asio::buffer(buffer_.data(), std::min(n, buffer_.size())), e);
    if (e) return {};
    total_ += n;
    return {buffer_.data(), n};
  }

  // The next bytes the printer sends, waiting until `until` at most: empty
  // when none came by then, when the connection ended or when capped.
  std::string_view read(Clock::time_point until) {
    if (!reading_ && !ended_ && !capped()) {
      reading_ = true;
      socket_.async_read_some(asio::buffer(buffer_), [this](error_code e, std::size_t n) {
        reading_ = false;
        arrived_ = n;
        if (e) ended_ = true;
      });
    }
    runUntil(until, [&] { return arrived_ > 0 || ended_ || requestError_; });
    std::size_t n = std::exchange(arrived_, 0);
    total_ += n;
    return {buffer_.data(), n};
  }

  // The printer closed the connection, or it failed.
  bool ended() const { return ended_ || requestError_; }
  bool capped() const { return total_ >= readCap; }

 private:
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
  bool reading_ = false, ended_ = false;
  std::size_t arrived_ = 0, total_ = 0;

  std::string request_;
  bool requestGoing_ = false;
  error_code requestError_;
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

// Asks one round of real-time status (after reading away what was already
// there) and reads the answers for statusBudget at most.
StatusCheck askStatus(Link& link, escpos::ReplyReader& replies) {
  for (std::string_view b = link.pending(); !b.empty(); b = link.pending()) replies.take(b);
  if (!link.capped() && link.request(escpos::statusRequests)) {
    replies.askedStatus();
    const auto until = Clock::now() + statusBudget;
    while (replies.statusPending() && !link.ended() && !link.capped() && Clock::now() < until)
      replies.take(link.read(until));
  }
  if (link.capped()) return {Readiness::unknown, std::string(noiseReason)};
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

// A process id per confirmed print; it starts where a restarted helper is
// unlikely to have left a stale one waiting in a printer.
escpos::ProcessId nextProcessId() {
  static std::atomic<std::uint32_t> counter{std::uint32_t(std::time(nullptr))};
  return escpos::processId(counter++);
}

}  // namespace

bool privateIP(std::string_view s) {
  auto a = parseIP(s);
  auto v4 = a ? a->ipv4() : std::nullopt;
  return v4 && (inLoopbackRange(*v4) || inPrivateRange(*v4));
}

Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data) {
  if (Error refused = refusal(ip, port)) return refused;
  const std::string unreachable = unreachableText(ip, port);
  auto endpoint = endpointOf(std::string(ip) + ":" + std::to_string(port));
  if (!endpoint) return unreachable;
  try {
    // Connect within 4 s, write everything within 10 s; nothing is read.
    Link link(*endpoint);
    if (!link.connect()) return unreachable;
    Link::Written w = link.write(data, {}, writeLimit);
    if (w.failed()) return link.writeMessage(w);
    return std::nullopt;
  } catch (const std::exception&) {
    return unreachable;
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
        StatusCheck c = askStatus(link, replies);
        return {std::nullopt, c.state, c.reason};
      }
    }
  } catch (const std::exception&) {
  }
  return {std::nullopt, Readiness::notReady, unreachable};
}

PrintResult sendTCPConfirmed(std::string_view ip, std::int64_t port, std::string_view data,
                             std::chrono::milliseconds wait) {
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
    StatusCheck before = askStatus(link, replies);
    if (before.state == Readiness::notReady) return {Outcome::failed, before.reason, false};
    std::string warning = before.state == Readiness::ready ? before.reason : std::string();

    const escpos::ProcessId id = nextProcessId();
    const std::string marker = escpos::completionRequest(id);
    Link::Written w = link.write(data, marker, writeLimit);
    sent = w.bytes > 0;
    if (w.failed()) return {Outcome::failed, link.writeMessage(w), sent};
    replies.askedCompletion(id);

    // The answer to the marker, or a stop that keeps it from coming. Only a
    // printer that answered status before is asked again while waiting.
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(maxConfirmWait));
    const auto start = Clock::now(), until = start + wait;
    const bool polls = replies.anyAnswer() && !link.capped();
    auto nextPoll = start + pollEvery;
    int roundsSeen = replies.roundsAnswered();
    for (;;) {
      if (replies.completed()) {
        std::uint8_t paper = replies.paperSensors().value_or(0);
        if (paper & 0x0C)
          return {Outcome::failed, std::string(reasons::paperOut) + ": the slip may not have printed in full", true};
        if (paper & 0x03) warning = reasons::paperNearEnd;
        return {Outcome::printed, warning, true};
      }
      if (replies.roundsAnswered() > roundsSeen) {
        roundsSeen = replies.roundsAnswered();
        escpos::Assessment a = escpos::assess(replies.answers());
        if (a.state == Readiness::notReady) return {Outcome::failed, stoppedWithSlip(a.reason), true};
        if (a.reason == reasons::paperNearEnd) warning = a.reason;
      }
      if (link.capped()) return {Outcome::unknown, std::string(noiseReason), true};
      if (link.ended())
        return {Outcome::unknown, "the printer closed the connection before it confirmed the print", true};
      const auto now = Clock::now();
      if (now >= until) return {Outcome::unknown, "the printer did not confirm within " + secondsText(wait), true};
      if (polls && now >= nextPoll) {
        if (!replies.statusPending() && link.request(escpos::statusRequests)) replies.askedStatus();
        nextPoll = now + pollEvery;
      }
      replies.take(link.read(polls ? std::min(until, nextPoll) : until));
    }
  } catch (const std::exception&) {
    if (!sent) return unreachable;
    return {Outcome::unknown, "the print could not be followed", true};
  }
}

}  // namespace kc
