// The print helper's HTTP/1.1 server: Boost.Beast parses requests, each
// connection runs on a thread of its own with an io_context of its own, and
// replies are written as the router left them.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "helper.h"

namespace kc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto headTime = std::chrono::seconds(10);
constexpr std::uint32_t headLimit = 1 << 20;
// A body the handler left unread is skipped up to this much to keep the
// connection; beyond it the connection is closed after the reply.
constexpr std::size_t skipLimit = 256 * 1024;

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
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// IMF-fixdate, as the Date header has it; made once a second per thread.
std::string httpDate() {
  using namespace std::chrono;
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::int64_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = time_point_cast<seconds>(system_clock::now());
  if (now.time_since_epoch().count() == cachedSecond) return cached;
  auto day = floor<std::chrono::days>(now);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{now - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", days[weekday{day}.c_encoding()],
                unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  cachedSecond = now.time_since_epoch().count();
  cached = buf;
  return cached;
}

bool equalsNoCase(std::string_view a, std::string_view b) { return json::keyEquals(a, b); }

// Errors of accept that pass: too many open files, no buffers, an aborted
// handshake. Anything else ends serving.
bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block;
}

class Connection {
 public:
  Connection() = default;

  tcp::socket& socket() { return stream_.socket(); }

  // From any thread: closes the socket on the connection's own thread, which
  // ends whatever it waits for.
  void interrupt() {
    asio::post(ioc_, [this] { closeSocket(); });
  }

  void serve(const HelperHandler& handler) {
    // Replies are first sent straight from this thread (see writeAll).
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    bool first = true;
    for (;;) {
      if (!first && buffer_.size() == 0) {
        // Between requests a connection may stay idle without limit; the
        // head's clock starts with the first byte of the next request.
        stream_.expires_never();
        std::size_t n = 0;
        if (await([&](auto h) { stream_.async_read_some(buffer_.prepare(4096), h); }, &n)) return;
        buffer_.commit(n);
      }
      first = false;
      if (!exchange(handler)) return;
    }
  }

  void closeSocket() {
    error_code ignored;
    stream_.socket().cancel(ignored);  // pending operations end even where close alone would not end them
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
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
  // only what is left waits in the io_context, where stop() can end it.
  error_code writeAll(std::string_view a, std::string_view b = {}) {
    error_code ec;
    std::size_t sent =
        stream_.socket().write_some(std::array<asio::const_buffer, 2>{asio::buffer(a), asio::buffer(b)}, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return ec;
    if (sent >= a.size()) {
      b.remove_prefix(std::min(sent - a.size(), b.size()));
      a = {};
    } else {
      a.remove_prefix(sent);
    }
    if (a.empty() && b.empty()) return {};
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    return await([&](auto h) { asio::async_write(stream_, bufs, h); });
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
    return await([&](auto h) { http::async_read_header(stream_, buffer_, parser, h); });
  }

  // One request and its reply; false when the connection ends.
  bool exchange(const HelperHandler& handler) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(headLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(headTime);
    error_code ec = readHead(parser);
    stream_.expires_never();
    if (ec) {
      // A head that is too large or malformed gets the server's own answer;
      // a slow or broken one is closed without a word.
      if (ec == http::error::header_limit) plainReply(431);
      else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        plainReply(400);
      return false;
    }
    auto& req = parser.get();

    HelperRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (auto it = req.find(http::field::origin); it != req.end()) request.origin = std::string(it->value());
    const bool expectContinue = req.version() >= 11 && equalsNoCase(req[http::field::expect], "100-continue");
    bool continueSent = false, bodyBroken = false;
    request.readBody = [&](char* out, std::size_t n) -> std::size_t {
      while (!bodyBroken && !parser.is_done() && n > 0) {
        if (expectContinue && !continueSent) {
          continueSent = true;
          if (writeAll("HTTP/1.1 100 Continue\r\n\r\n")) bodyBroken = true;
          continue;
        }
        parser.get().body().data = out;
        parser.get().body().size = n;
        error_code e = await([&](auto h) { http::async_read_some(stream_, buffer_, parser, h); });
        if (e == http::error::need_buffer) e = {};
        if (e) {
          bodyBroken = true;
          return 0;
        }
        std::size_t got = n - parser.get().body().size;
        if (got > 0) return got;
      }
      return 0;
    };

    HelperResponse response;
    if (routeable(request, response)) handler(response, request);

    bool close = !req.keep_alive() || bodyBroken;
    if (!close && !parser.is_done()) {
      if (expectContinue && !continueSent) {
        close = true;  // the client may not send the body it announced
      } else {
        // Skip a short unread rest, so that the next request can follow.
        std::string sink(16384, '\0');
        std::size_t skipped = 0, n = 0;
        while (skipped < skipLimit && (n = request.readBody(sink.data(), sink.size())) > 0) skipped += n;
        close = !parser.is_done() || bodyBroken;
      }
    }
    if (writeResponse(response, request.method == "HEAD", close)) return false;
    if (close) {
      lingeringClose();
      return false;
    }
    return true;
  }

  // Request targets that never reach the router: "*" and absolute forms.
  bool routeable(HelperRequest& request, HelperResponse& response) {
    std::string& t = request.target;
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
    if (!writeResponse(r, false, true)) lingeringClose();
  }

  // Ends sending, then reads what the client still sends for a moment, so
  // that unread data does not turn the close into a reset that would lose
  // the reply on its way.
  void lingeringClose() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    char sink[16384];
    for (;;) {
      std::size_t n = 0;
      if (await([&](auto h) { stream_.async_read_some(asio::buffer(sink), h); }, &n)) break;
    }
    stream_.expires_never();
  }

  asio::io_context ioc_;  // first, so that it outlives the socket
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buffer_;
};

}  // namespace

struct HelperServer::Impl : std::enable_shared_from_this<HelperServer::Impl> {
  asio::io_context ioc;  // first, so that it outlives the acceptor
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::chrono::milliseconds backoff{0};
  std::shared_ptr<const HelperHandler> handler;

  std::mutex mutex;
  std::condition_variable idle;
  std::list<std::shared_ptr<Connection>> live;
  bool stopping = false;

  void accept() {
    auto c = std::make_shared<Connection>();
    acceptor.async_accept(c->socket(), [self = shared_from_this(), c](error_code ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (ec) {
        if (!temporary(ec)) return;  // the listener failed: serving ends
        self->backoff = std::min<std::chrono::milliseconds>(
            std::chrono::seconds(1), self->backoff.count() ? self->backoff * 2 : std::chrono::milliseconds(5));
        self->retry.expires_after(self->backoff);
        self->retry.async_wait([self](error_code e) {
          if (!e) self->accept();
        });
        return;
      }
      self->backoff = {};
      self->spawn(c);
      self->accept();
    });
  }

  void spawn(const std::shared_ptr<Connection>& c) {
    std::list<std::shared_ptr<Connection>>::iterator entry;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) {
        c->closeSocket();
        return;
      }
      entry = live.insert(live.end(), c);
    }
    try {
      std::thread([self = shared_from_this(), c, entry] {
        try {
          c->serve(*self->handler);
        } catch (...) {
          // A failed connection ends alone; the service goes on.
        }
        c->closeSocket();
        self->finished(entry);
      }).detach();
    } catch (...) {
      c->closeSocket();
      finished(entry);
    }
  }

  void finished(std::list<std::shared_ptr<Connection>>::iterator entry) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.erase(entry);
      last = live.empty();
      if (last) idle.notify_all();
    }
    // When the last connection has gone, what its threads freed goes back
    // to the system: an idle helper stays small.
    if (last) releaseFreeMemory();
  }
};

HelperServer::HelperServer() : impl_(std::make_shared<Impl>()) { limitHeapArenas(); }

HelperServer::~HelperServer() {
  stop();
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->live.empty(); });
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
  try {
    impl->accept();
    impl->ioc.run();
  } catch (...) {
    // The listener's loop failed: serving ends.
  }
  return true;
}

void HelperServer::stop() {
  // Weakly held: a server that never served must not keep itself alive.
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) {
      error_code ignored;
      impl->acceptor.close(ignored);
      impl->retry.cancel();
    }
  });
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stopping = true;
  for (auto& c : impl_->live) c->interrupt();
}

bool runHelper(const std::string& home) {
  HelperServer server;
  if (!server.listen(helperPort)) return false;
  return server.serve(helperHandler(helperOrigins(home)));
}

}  // namespace kc
