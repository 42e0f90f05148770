#include "net.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::optional<Url> parseHttpUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::size_t slash = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  Url u;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) return std::nullopt;
    u.port = std::uint16_t(port);
  }
  std::size_t hash = rest.find('#');
  u.target = std::string(rest.substr(0, hash));
  if (u.target.empty() || u.target.front() != '/') u.target.insert(0, "/");
  return u;
}

namespace {

// "." and ".." segments of a path that begins with "/" resolved away.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 1;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    bool last = slash == std::string_view::npos;
    if (seg == "." || seg == "..") {
      if (seg == ".." && !segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();  // "/a/." names the folder "/a/"
    } else {
      segments.push_back(seg);
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

void cleanTarget(Url& u) {
  std::size_t q = u.target.find('?');
  std::string query = q == std::string::npos ? std::string() : u.target.substr(q);
  u.target = removeDotSegments(std::string_view(u.target).substr(0, q)) + query;
}

}  // namespace

std::optional<Url> resolveLocation(const Url& base, std::string_view location) {
  std::string_view loc = location.substr(0, location.find('#'));
  std::optional<Url> next;
  // A scheme is letters, digits, "+", "-" and "." before the first ":".
  std::size_t colon = loc.find(':');
  std::size_t firstDelim = loc.find_first_of("/?");
  bool scheme =
      colon != std::string_view::npos && colon > 0 && (firstDelim == std::string_view::npos || colon < firstDelim);
  for (std::size_t i = 0; scheme && i < colon; ++i) {
    char c = loc[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
  }
  if (scheme) {
    next = parseHttpUrl(loc);  // only http is followed
  } else if (loc.starts_with("//")) {
    next = parseHttpUrl("http:" + std::string(loc));
  } else {
    next = base;
    std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
    if (loc.empty()) {
      next->target = base.target;
    } else if (loc.front() == '/') {
      next->target = std::string(loc);
    } else if (loc.front() == '?') {
      next->target = std::string(path) + std::string(loc);
    } else {
      next->target = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(loc);
    }
  }
  if (next) cleanTarget(*next);
  return next;
}

namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Response heads of real applications (cookies, long security policies) go
// well beyond the parser's default of 8 KB.
constexpr std::size_t headLimit = 1024 * 1024;

std::vector<std::string> systemLookup(const std::string& host) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  error_code ec;
  auto results = resolver.resolve(host, "", ec);
  std::vector<std::string> out;
  if (ec) return out;
  for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
  return out;
}

NameLookup& lookupFunction() {
  static NameLookup fn = systemLookup;
  return fn;
}

// The lookups running, across the process. Never destroyed: a lookup left
// behind may end after main has returned.
struct LookupPlaces {
  std::mutex mutex;
  std::condition_variable freed;
  int taken = 0;
  int waiting = 0;
};

LookupPlaces& lookupPlaces() {
  static LookupPlaces* places = new LookupPlaces;
  return *places;
}

// A lookup and its place among the maxNameLookups running: taken by
// take(), freed when the last of its owners (the exchange that waits, the
// thread that looks up) lets go, whatever ended them.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::vector<std::string>> addresses;
  bool placed = false;

  // Waits until `deadline` for a place; false when none came while there
  // was time left to look up.
  bool take(std::chrono::steady_clock::time_point deadline) {
    LookupPlaces& p = lookupPlaces();
    std::unique_lock<std::mutex> lock(p.mutex);
    ++p.waiting;
    const bool got = p.freed.wait_until(lock, deadline, [&] { return p.taken < maxNameLookups; });
    --p.waiting;
    if (!got || std::chrono::steady_clock::now() >= deadline) return false;
    ++p.taken;
    placed = true;
    return true;
  }
  ~Lookup() {
    if (!placed) return;
    LookupPlaces& p = lookupPlaces();
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      --p.taken;
    }
    p.freed.notify_one();
  }
};

// Looks `host` up on a thread of its own and waits for it until `deadline`.
// The system's lookup cannot be cancelled (single-label names through
// LLMNR/NetBIOS can take many seconds); one that is too late finishes on its
// own, and its answer is dropped. Its place among the maxNameLookups is
// freed only then.
std::optional<std::vector<std::string>> lookUpUntil(const std::string& host,
                                                    std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
    if (!lookup->take(deadline)) return std::nullopt;
    std::thread([lookup, host, fn = lookupFunction()]() mutable {
      std::optional<std::vector<std::string>> addresses;
      try {
        addresses = fn(host);
      } catch (...) {
        addresses.emplace();  // no memory for the answer: no address
      }
      {
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->done.notify_all();
      }
      lookup.reset();  // the place is freed now, unless the exchange still holds it
    }).detach();
  } catch (const std::exception&) {  // no thread (or no memory for its copies): the place goes with `lookup`
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  lookup->done.wait_until(lock, deadline, [&] { return lookup->addresses.has_value(); });
  return std::move(lookup->addresses);
}

// "HTTP/1.1 200" with no reason phrase lacks the blank that the parser
// wants after the code; `line` is the status line without its CRLF.
bool lacksReasonBlank(std::string_view line) {
  return line.size() == 12 && line.starts_with("HTTP/") && line[8] == ' ' &&
         std::isdigit(static_cast<unsigned char>(line[9])) && std::isdigit(static_cast<unsigned char>(line[10])) &&
         std::isdigit(static_cast<unsigned char>(line[11]));
}

// A GET with its redirects and the reading of the final body, all under one
// deadline.
class GetExchange {
 public:
  GetExchange(std::chrono::steady_clock::time_point deadline, int maxRequests, const BodyCheck& enough,
              const Headers& headers)
      : deadline_(deadline), maxRequests_(maxRequests), enough_(enough), headers_(headers) {}

  GetResponse run(Url url) {
    start(std::move(url));
    ioc_.run();
    return std::move(result_);
  }

 private:
  void start(Url url) {
    url_ = std::move(url);
    ++requests_;
    close();
    stream_.emplace(ioc_);
    buffer_.clear();
    error_code ec;
    auto addr = asio::ip::make_address(url_.host, ec);
    if (!ec) {
      stream_->expires_at(deadline_);
      stream_->async_connect(tcp::endpoint(addr, url_.port), [this](error_code e) {
        if (e) return fail(e);
        send();
      });
      return;
    }
    // The lookup counts against the same deadline as everything else.
    auto addresses = lookUpUntil(url_.host, deadline_);
    if (!addresses) return fail("timeout");
    endpoints_.clear();
    for (const auto& text : *addresses) {
      auto a = asio::ip::make_address(text, ec);
      if (!ec) endpoints_.emplace_back(a, url_.port);
    }
    if (endpoints_.empty()) return fail("host not found: " + url_.host);
    stream_->expires_at(deadline_);
    stream_->async_connect(endpoints_, [this](error_code e, const tcp::endpoint&) {
      if (e) return fail(e);
      send();
    });
  }

  void send() {
    request_ = {http::verb::get, url_.target, 11};
    bool v6 = url_.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + url_.host + "]" : url_.host;
    if (url_.port != 80) host += ":" + std::to_string(url_.port);
    request_.set(http::field::host, host);
    request_.set(http::field::user_agent, "KelmorCloud");
    for (const auto& [name, value] : headers_) request_.set(name, value);
    stream_->expires_at(deadline_);
    http::async_write(*stream_, request_, [this](error_code e, std::size_t) {
      if (e) return fail(e);
      readStatusLine();
    });
  }

  // Reads until the buffer holds a whole status line, to mend one without a
  // reason phrase before the parser sees it.
  void readStatusLine() {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t end = data.find("\r\n");
    if (end != std::string_view::npos) {
      if (lacksReasonBlank(data.substr(0, end))) {
        std::string mended(data);
        mended.insert(12, " ");
        buffer_.consume(buffer_.size());
        auto room = buffer_.prepare(mended.size());
        std::memcpy(room.data(), mended.data(), mended.size());
        buffer_.commit(mended.size());
      }
      return readHead();
    }
    if (data.size() >= headLimit) return fail("response head too large");
    stream_->expires_at(deadline_);
    stream_->async_read_some(buffer_.prepare(16 * 1024), [this](error_code e, std::size_t n) {
      if (e) return fail(e);
      buffer_.commit(n);
      readStatusLine();
    });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(headLimit);
    parser_->body_limit(8 * 1024 * 1024);
    stream_->expires_at(deadline_);
    http::async_read_header(*stream_, buffer_, *parser_, [this](error_code e, std::size_t) {
      if (e) return fail(e);
      onHead();
    });
  }

  void onHead() {
    int status = int(parser_->get().result_int());
    // An interim head (100 Continue, 103 Early Hints) is followed by the
    // real one, which decides.
    if (status >= 100 && status < 200 && status != 101) return readStatusLine();
    auto location = parser_->get()[http::field::location];
    if (maxRequests_ > 0 && isRedirect(status) && !location.empty()) {
      if (requests_ >= maxRequests_) return fail("stopped after " + std::to_string(maxRequests_) + " redirects");
      auto next = resolveLocation(url_, location);
      if (!next) return fail("redirect to an address that is not http: " + std::string(location));
      return start(std::move(*next));
    }
    result_.ok = true;
    result_.status = status;
    readBody();
  }

  void readBody() {
    const std::string& body = parser_->get().body();
    if (enough_(result_.status, body) || parser_->is_done()) {
      result_.body = body;
      result_.bodyOk = true;
      return close();
    }
    stream_->expires_at(deadline_);
    http::async_read_some(*stream_, buffer_, *parser_, [this](error_code e, std::size_t) {
      if (e) {
        result_.body = parser_->get().body();
        return fail(e);
      }
      readBody();
    });
  }

  void fail(error_code e) { fail(e == beast::error::timeout ? std::string("timeout") : e.message()); }

  void fail(std::string message) {
    result_.error = std::move(message);
    close();
  }

  void close() {
    if (!stream_) return;
    error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
  }

  std::chrono::steady_clock::time_point deadline_;
  int maxRequests_;
  const BodyCheck& enough_;
  const Headers& headers_;
  int requests_ = 0;
  Url url_;
  asio::io_context ioc_;  // first, so that it outlives the sockets
  std::vector<tcp::endpoint> endpoints_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::empty_body> request_;
  std::optional<http::response_parser<http::string_body>> parser_;
  GetResponse result_;
};

}  // namespace

HeadResponse getHead(std::string_view url, std::chrono::milliseconds limit) {
  GetResponse r = get(url, limit, 0, [](int, std::string_view) { return true; });
  return {r.ok, r.status, r.error};
}

GetResponse get(std::string_view url, std::chrono::milliseconds limit, int maxRequests, const BodyCheck& enough,
                const Headers& headers) {
  GetResponse failed;
  auto parsed = parseHttpUrl(url);
  if (!parsed) {
    failed.error = "invalid URL";
    return failed;
  }
  try {
    return GetExchange(std::chrono::steady_clock::now() + limit, maxRequests, enough, headers).run(std::move(*parsed));
  } catch (const std::exception& e) {
    failed.error = e.what();
    return failed;
  }
}

int lookupsWaiting() {
  LookupPlaces& p = lookupPlaces();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.waiting;
}

NameLookup setNameLookup(NameLookup lookup) {
  NameLookup old = std::move(lookupFunction());
  lookupFunction() = std::move(lookup);
  return old;
}

bool canListen(std::string_view host, std::int64_t port) {
  if (port < 1 || port > 65535) return false;
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(addr, std::uint16_t(port));
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
#ifdef _WIN32
  // Never share a port on Windows: SO_REUSEADDR would let us bind over a listener.
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(ep, ec);
  if (ec) return false;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  acceptor.close(ec);
  return true;
}

bool canConnect(std::string_view host, std::int64_t port, std::chrono::milliseconds limit) {
  if (port < 1 || port > 65535) return false;
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  bool ok = false;
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(addr, std::uint16_t(port)), [&](error_code e) { ok = !e; });
  ioc.run();
  stream.socket().close(ec);
  return ok;
}

}  // namespace kc::net
