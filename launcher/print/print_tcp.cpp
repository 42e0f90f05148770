// Network printers: raw TCP, the same on every system.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>

#include "address.h"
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

}  // namespace

bool privateIP(std::string_view s) {
  auto a = parseIP(s);
  auto v4 = a ? a->ipv4() : std::nullopt;
  return v4 && (inLoopbackRange(*v4) || inPrivateRange(*v4));
}

Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data) {
  if (!privateIP(ip)) return std::string(ip) + " is not a local network address";
  if (port < 9100 || port > 9109) return "port " + std::to_string(port) + ": printers use 9100";
  const std::string address = std::string(ip) + ":" + std::to_string(port);
  const std::string unreachable = "could not reach the printer at " + address;
  auto endpoint = endpointOf(address);
  if (!endpoint) return unreachable;
  try {
    asio::io_context ioc;  // first, so that it outlives the socket
    tcp::socket socket(ioc);
    asio::steady_timer timer(ioc);

    // Connect, within 4 s.
    error_code connectError = asio::error::timed_out;
    bool connected = false, settled = false;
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
    if (!connected) return unreachable;

    // Write everything, within 10 s; nothing is read.
    std::string local, remote = endpointText(*endpoint);
    error_code ignored;
    auto localEp = socket.local_endpoint(ignored);
    local = ignored ? std::string("?") : endpointText(localEp);
    error_code writeError;
    bool timedOut = false;
    settled = false;
    ioc.restart();
    asio::async_write(socket, asio::buffer(data.data(), data.size()), [&](error_code e, std::size_t) {
      settled = true;
      writeError = e;
      timer.cancel();
    });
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
    if (writeError || timedOut) return "write tcp " + local + "->" + remote + ": " + writeFailure(writeError, timedOut);
    return std::nullopt;
  } catch (const std::exception&) {
    return unreachable;
  }
}

}  // namespace kc
