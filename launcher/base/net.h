// Small TCP and HTTP client pieces (Boost.Asio and Boost.Beast live here).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The exchanges below take response heads of up to 1 MB, skip interim (1xx)
// heads, take a status line without a reason phrase, and count the host
// name's lookup against their time limit.
//
// A name lookup cannot be cancelled: each runs on a thread of its own, and
// one that outlasts its exchange's limit is left to finish by itself. At most
// maxNameLookups of them run at once in the process. An exchange that finds
// them all taken waits for one to end within its own limit; if none does, it
// fails as a lookup that ran out of time ("timeout") and starts no thread.
// So a scan over hosts that send it to names that never resolve, retried as
// often as the user likes, leaves no more than that many threads behind.

// GET of `url`, directly (never through a proxy), with one overall limit on
// connecting, sending and receiving the response head. No redirect is
// followed: a redirect response is itself the result. The body is not read.
HeadResponse getHead(std::string_view url, std::chrono::milliseconds limit);

// The URL that a redirect's Location names, resolved against the URL that
// was asked; nothing when it is not an http URL.
std::optional<Url> resolveLocation(const Url& base, std::string_view location);

struct GetResponse {
  bool ok = false;  // the final response head arrived
  int status = 0;
  std::string body;     // the body as far as it was read
  bool bodyOk = false;  // body reading ended without error: complete, or enough
  std::string error;
};

// Told the status and the body read so far (empty right after the head);
// true stops the reading.
using BodyCheck = std::function<bool(int status, std::string_view body)>;

// Extra request headers (name, value), sent on every request of an exchange.
using Headers = std::vector<std::pair<std::string, std::string>>;

// GET of `url`, directly (never through a proxy), following redirects for at
// most `maxRequests` requests in all, under one overall limit on connecting,
// every request, the heads and the body. With 0 it follows none: a redirect
// is itself the response. The body is read until `enough`
// says so or it has ended. Nothing is kept between calls (no cookies, no
// connections).
GetResponse get(std::string_view url, std::chrono::milliseconds limit, int maxRequests, const BodyCheck& enough,
                const Headers& headers = {});

// Lookups at once in the process: enough for the few names a scan or a
// client start meets (an answer takes milliseconds and frees its place), and
// few enough that threads stuck in lookups that hang (LLMNR/NetBIOS, many
// seconds each on Windows) stay a small, fixed cost.
constexpr int maxNameLookups = 16;

// Looks a host name up: its addresses as text, none when it has none. Blocks
// as long as the system's lookup takes.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;
// Puts another lookup in place of the system's for the whole process (tests:
// one that hangs); returns the one it replaces.
NameLookup setNameLookup(NameLookup lookup);
// Exchanges waiting for a place among the lookups (tests see the cap hold).
int lookupsWaiting();

// Whether a TCP listener on host:port can be opened; it is closed at once.
// Ports outside 1..65535 cannot.
bool canListen(std::string_view host, std::int64_t port);

// Whether a TCP connection to host:port is made within `limit`; it is closed
// at once without sending anything.
bool canConnect(std::string_view host, std::int64_t port, std::chrono::milliseconds limit);

}  // namespace kc::net
