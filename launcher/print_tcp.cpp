// Network printers: the address test and raw TCP, the same on every system.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>

#include "json.h"
#include "print.h"

namespace kc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accepts only ASCII '0'-'9', so digits from other scripts never pass as part of an address.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for any character that is not a hex digit; parseIPv6 refuses the address on a negative
// value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields 0-255 without leading zeros, nothing else.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // Counts up to four digits so that a four-digit field gets n=4 and is refused, rather than
    // stopping at three and failing later on the dot. For example, "1234" and "01" are refused
    // here, and "256" is refused just below for v > 255.
    std::size_t n = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    if (v > 255) return std::nullopt;
    out[std::size_t(field)] = std::uint8_t(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Groups of one to four hex digits, one "::" at most, an optional dotted
// IPv4 tail; a zone ("%eth0") is refused.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int filled = 0;    // bytes written
  int gap = -1;      // where "::" stood, in bytes
  // A leading "::" puts the gap at byte 0; "::" alone is the all-zero address.
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (!s.empty()) {
    // An IPv4 tail takes the last four bytes.
    std::size_t end = s.find(':');
    std::string_view part = s.substr(0, end);
    if (part.find('.') != std::string_view::npos) {
      // The dotted tail must be the last part and must fit in bytes 12-15, so at most six groups
      // may come before it.
      if (end != std::string_view::npos || filled > 12) return std::nullopt;
      auto v4 = parseIPv4(part);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[std::size_t(filled++)] = b;
      s = {};
      break;
    }
    // An empty part comes from ":::" or a leading single ':'. With filled > 14, a ninth group
    // would not fit.
    if (part.empty() || part.size() > 4 || filled > 14) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + unsigned(h);
    }
    out[std::size_t(filled++)] = std::uint8_t(v >> 8);
    out[std::size_t(filled++)] = std::uint8_t(v);
    s.remove_prefix(part.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // ':'
    // A second colon right after the separator marks the gap at the bytes written so far; a second
    // "::" is refused.
    if (!s.empty() && s.front() == ':') {
      if (gap >= 0) return std::nullopt;
      gap = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single ':'
    }
  }
  if (gap < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  // Worked example for "1::2": bytes 0-1 hold 0001 and gap=2; then bytes 2-3 hold 0002 and
  // filled=4, so tail=2. The copy moves bytes 3 and 2 to 15 and 14, and bytes 2-13 are zeroed. The
  // copy runs from the end because each target index is never below its source.
  if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
  // Move what followed the gap to the end.
  int tail = filled - gap;
  for (int i = 0; i < tail; ++i) out[std::size_t(15 - i)] = out[std::size_t(filled - 1 - i)];
  for (int i = gap; i < 16 - tail; ++i) out[std::size_t(i)] = 0;
  return out;
}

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

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Lower-case wording, as the other messages have it.
std::string writeFailure(error_code ec, bool timedOut) {
  // A timeout wins over the error code, because the cancelled write then reports an abort rather
  // than the real cause.
  if (timedOut) return "i/o timeout";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == asio::error::connection_aborted) return "connection aborted";
  std::string m = ec.message();
  // Lowercases only a leading ASCII capital (adding 32 maps 'A'-'Z' to 'a'-'z'), then strips
  // trailing periods, line ends and spaces from the system text.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = char(m[0] + 32);
  while (!m.empty() && (m.back() == '.' || m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
  return m;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> IPAddress::ipv4() const {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < 12; ++i)
    if (bytes[std::size_t(i)] != mapped[i]) return std::nullopt;
  return std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

// Text without a colon is parsed as IPv4 and stored in the mapped IPv6 form; text with a colon is
// parsed as IPv6.
std::optional<IPAddress> parseIP(std::string_view s) {
  IPAddress a;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(s);
    if (!v4) return std::nullopt;
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xFF;
    for (int i = 0; i < 4; ++i) a.bytes[std::size_t(12 + i)] = (*v4)[std::size_t(i)];
    return a;
  }
  auto v6 = parseIPv6(s);
  if (!v6) return std::nullopt;
  a.bytes = *v6;
  return a;
}

// Accepts 10/8, 127/8, 172.16/12 and 192.168/16, with IPv6 only in mapped form. For example,
// 172.31 gives 0x1F & 0xF0 = 0x10 and is private, while 172.32 gives 0x20 and is not.
bool privateIP(std::string_view s) {
  auto a = parseIP(s);
  if (!a) return false;
  auto v4 = a->ipv4();
  if (!v4) return false;
  const std::uint8_t b0 = (*v4)[0], b1 = (*v4)[1];
  return b0 == 10 || b0 == 127 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168);
}

std::string quoteText(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto escape = [&](std::string& out, char kind, std::uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 15];
  };
  // Letters, marks, numbers, punctuation and symbols are shown; spaces other
  // than " ", format characters, controls and private-use ones are escaped.
  auto printable = [](char32_t c) {
    // ASCII never reaches this lambda, so this case covers the C1 controls 0x80-0x9F.
    if (c < 0xA0) return false;
    if (c == 0xA0 || c == 0xAD || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x1680 || c == 0x180E ||
        c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF)
      return false;
    if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x206F) || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) ||
        c == 0xFFFE || c == 0xFFFF || c >= 0xE0000)
      return false;
    return true;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            escape(out, 'x', c, 2);
          else
            out += char(c);
      }
      ++i;
      continue;
    }
    auto [cp, len] = json::decodeUtf8(s, i);
    // A decoded U+FFFD one byte long is taken as a byte that does not start valid UTF-8.
    if (cp == 0xFFFD && len == 1)
      escape(out, 'x', c, 2);  // not UTF-8
    else if (printable(cp))
      out.append(s.substr(i, len));
    else if (cp <= 0xFFFF)
      escape(out, 'u', cp, 4);
    else
      escape(out, 'U', cp, 8);
    i += len;
  }
  out += '"';
  return out;
}

Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data) {
  if (!privateIP(ip)) return std::string(ip) + " is not a local network address";
  if (port < 9100 || port > 9109) return "port " + std::to_string(port) + ": printers use 9100";
  const std::string address = std::string(ip) + ":" + std::to_string(port);
  const std::string unreachable = "could not reach the printer at " + address;
  auto endpoint = endpointOf(address);
  if (!endpoint) return unreachable;
  try {
    // Locals are destroyed in reverse order, so the timer and the socket go before the context
    // they were made with.
    asio::io_context ioc;  // first, so that it outlives the socket
    tcp::socket socket(ioc);
    asio::steady_timer timer(ioc);

    // Connect, within 4 s.
    error_code connectError = asio::error::timed_out;
    bool connected = false, settled = false;
    // Whichever handler finishes first settles the race. The connect handler cancels the timer,
    // and the timer handler closes the socket only when it was not cancelled and the connect has
    // not settled. run() returns once both handlers have run.
    socket.async_connect(*endpoint, [&](error_code e) {
      settled = true;
      connectError = e;
      connected = !e;
      timer.cancel();
    });
    timer.expires_after(std::chrono::seconds(4));
    timer.async_wait([&](error_code e) {
      error_code ignored;
      if (!e && !settled) {
        socket.cancel(ignored);
        socket.close(ignored);
      }
    });
    ioc.run();
    // After a timeout the connect completes with an error, so connected stays false, just as on a
    // refusal.
    if (!connected) return unreachable;

    // Write everything, within 10 s; nothing is read.
    std::string local, remote = endpointText(*endpoint);
    error_code ignored;
    auto localEp = socket.local_endpoint(ignored);
    // If the local endpoint cannot be read, the message shows "?" in its place.
    local = ignored ? std::string("?") : endpointText(localEp);
    error_code writeError;
    bool timedOut = false;
    // The first run() ended by running out of work, so the context must be restarted before it
    // runs again, and settled must be cleared for the new race.
    settled = false;
    ioc.restart();
    asio::async_write(socket, asio::buffer(data.data(), data.size()), [&](error_code e, std::size_t) {
      settled = true;
      writeError = e;
      timer.cancel();
    });
    // The 10 s covers the whole write, not each chunk of it.
    timer.expires_after(std::chrono::seconds(10));
    timer.async_wait([&](error_code e) {
      error_code ignore;
      if (!e && !settled) {
        timedOut = true;
        socket.cancel(ignore);  // a pending send is not always ended by close alone
        socket.close(ignore);
      }
    });
    ioc.run();
    socket.close(ignored);
    if (writeError || timedOut)
      return "write tcp " + local + "->" + remote + ": " + writeFailure(writeError, timedOut);
    return std::nullopt;
  } catch (const std::exception&) {
    return unreachable;
  }
}

}  // namespace kc
