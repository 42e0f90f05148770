#include "http_connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <limits>
#include <string>

#include "http_text.h"
#include "text.h"

namespace kc::httpd {

template <class Start>
error_code Connection::await(Start start, std::size_t* bytes) {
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

// From any thread: closes the socket on the connection's own thread if it
// is still in the phase of `generation`; a phase that has ended meanwhile
// (a request arrived just as its idle time ran out) is left alone.
void Connection::interrupt(std::uint32_t generation) {
  asio::post(ioc_, [this, generation] {
    if (generation == generation_) closeSocket();
  });
}

// From any thread: closes the socket whatever the phase (serving stops).
void Connection::close() {
  asio::post(ioc_, [this] { closeSocket(); });
}

void Connection::serve(const HelperHandler& handler, Room& room) {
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

void Connection::closeSocket() {
  error_code ignored;
  socket_.cancel(ignored);  // pending operations end even where close alone would not end them
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// The one place where a phase begins and gets its deadline. Entering the
// body again when bytes arrive starts its idle time anew.
bool Connection::enter(Phase p) {
  if (p == Phase::body && phase_ != Phase::body) bodyStart_ = Clock::now();
  phase_ = p;
  ++generation_;
  return room_->enter(*this, p, generation_, phaseDeadline(p));
}

// The limits, one row per phase; 0 for none.
std::int64_t Connection::phaseDeadline(Phase p) const {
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
    case Phase::stream: return 0;
    case Phase::event: return ticks(now + l.replyTimeout);
  }
  return 0;
}

// A reply usually fits the socket's send buffer: it is sent at once, and
// only what is left waits in the io_context, under the phase's limit.
error_code Connection::writeAll(std::string_view a, std::string_view b) {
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
error_code Connection::readHead(http::request_parser<http::buffer_body>& parser) {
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
bool Connection::skipArrived(http::request_parser<http::buffer_body>& parser, bool& broken) {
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
bool Connection::exchange(const HelperHandler& handler, bool last) {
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
  // A stream is ended whichever way the connection goes on.
  struct EndStream {
    std::shared_ptr<ReplyStream> s;
    ~EndStream() {
      if (s) s->end();
    }
  } endStream{response.stream};
  if (phase_ == Phase::body && !enter(Phase::handler)) return false;

  // The reply never waits for a body the route did not read: what has
  // already arrived of it is skipped, and if that is not all, the
  // connection closes after the reply.
  bool close = last || !req.keep_alive() || bodyBroken || room_->draining() || response.stream;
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
  if (response.stream && request.method != "HEAD") {
    streamReply(*response.stream);
    return false;
  }
  if (close) {
    lingeringClose();
    return false;
  }
  return true;
}

// Request targets that never reach the router: "*", absolute forms, and
// targets over the length limit.
bool Connection::routeable(HelperRequest& request, HelperResponse& response) {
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

error_code Connection::writeResponse(const HelperResponse& r, bool head, bool close) {
  return writeAll(replyHead(r, close), hasBody(r.status) && !head ? std::string_view(r.body) : std::string_view());
}

void Connection::plainReply(int status) {
  if (enter(Phase::reply) && !writeResponse(plainResponse(status), false, true)) lingeringClose();
}

// An event stream after its head: what the stream gives is written as it
// comes, each event under the write limit, a comment when it has been
// quiet; it ends when the page goes, the stream ends, or serving stops.
void Connection::streamReply(ReplyStream& stream) {
  if (!enter(Phase::stream)) return;
  // The page sends nothing on an event stream: a read that ends says it went.
  bool gone = false;
  char sink[256];
  socket_.async_read_some(asio::buffer(sink), [&](error_code, std::size_t) { gone = true; });
  stream.attach([this](bool end) {
    if (end)
      close();
    else
      asio::post(ioc_, [] {});
  });
  auto written = Clock::now();
  std::string text;
  while (!gone) {
    if (!stream.take(text)) break;
    const auto now = Clock::now();
    if (text.empty() && now - written >= stream.heartbeat) text = ":\n\n";
    if (!text.empty()) {
      char size[24];
      char* end = std::to_chars(size, size + 16, text.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      text += "\r\n";
      if (!enter(Phase::event) || writeAll(std::string_view(size, std::size_t(end - size)), text) ||
          !enter(Phase::stream))
        break;
      written = Clock::now();
      text.clear();
      text.shrink_to_fit();
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(written + stream.heartbeat - now);
    // Woken by a post (text waits, or the read ended); no timer of its own.
    if (ioc_.run_one_for(std::max(left, std::chrono::milliseconds(1))) == 0 && ioc_.stopped()) ioc_.restart();
  }
  stream.end();
  closeSocket();
  while (!gone)
    if (ioc_.run_one() == 0) ioc_.restart();
}

// Ends sending, then reads what the client still sends for a moment, so
// that unread data does not turn the close into a reset that would lose
// the reply on its way.
void Connection::lingeringClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (!enter(Phase::closing)) return;
  char sink[16384];
  for (;;) {
    std::size_t n = 0;
    if (await([&](auto h) { socket_.async_read_some(asio::buffer(sink), h); }, &n)) break;
  }
}

}  // namespace kc::httpd
