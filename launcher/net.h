// Small TCP and HTTP client pieces (Boost.Asio and Boost.Beast live here).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kc::net {

struct Url {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 80;
  std::string target;  // path and query, at least "/"
};

// Parses an absolute "http://host[:port][/path]" URL.
std::optional<Url> parseHttpUrl(std::string_view url);

struct HeadResponse {
  bool ok = false;  // a response head arrived
  int status = 0;
  std::string error;
};

// GET of `url`, directly (never through a proxy), with one overall limit on
// connecting, sending and receiving the response head. No redirect is
// followed: a redirect response is itself the result. The body is not read.
HeadResponse getHead(std::string_view url, std::chrono::milliseconds limit);

// Whether a TCP listener on host:port can be opened; it is closed at once.
// Ports outside 1..65535 cannot.
bool canListen(std::string_view host, std::int64_t port);

// Whether a TCP connection to host:port is made within `limit`; it is closed
// at once without sending anything.
bool canConnect(std::string_view host, std::int64_t port, std::chrono::milliseconds limit);

}  // namespace kc::net
