/*
 * A blocking HTTP/1.1 client for tests. Each call arms one asynchronous operation on a private
 * io_context and runs it until completion or a deadline, so no thread is needed. Replies are
 * parsed from one buffer, and bytes past a reply stay there for the next read(), readUntil() or
 * waitClosed().
 */
#include "httpclient.h"

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <charconv>

namespace kc::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Compares case-insensitively byte by byte, passing each char to tolower as unsigned char.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// Skips the status line and returns each header line. The head ends in "\r\n", so the loop stops
// once pos + 2 reaches its end. Example: "HTTP/1.1 200 OK\r\nA: 1\r\n" gives ["A: 1"].
std::vector<std::string> HttpReply::lines() const {
  std::vector<std::string> out;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    out.push_back(head.substr(pos + 2, end - pos - 2));
    pos = end;
  }
  return out;
}

// Returns the first matching header's value without its leading spaces; a missing header and an
// empty value both give "".
std::string HttpReply::header(std::string_view name) const {
  for (const auto& line : lines()) {
    std::size_t colon = line.find(':');
    if (colon != std::string::npos && equalsNoCase(std::string_view(line).substr(0, colon), name)) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
  }
  return {};
}

bool HttpReply::has(std::string_view name) const {
  for (const auto& line : lines())
    if (equalsNoCase(std::string_view(line).substr(0, line.find(':')), name)) return true;
  return false;
}

struct HttpClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::string buffer;
  bool eof = false;
  bool timedOut = false;

  // What a read takes and how it ended: members, not locals, so that a read
  // that outlives its wait (below) never writes into a finished call.
  char chunk[65536];
  bool done = false;
  error_code result;
  std::size_t got = 0;

  // Reads more into the buffer; false at the end, on an error or at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    timedOut = false;
    if (eof) return false;
    // Reset here because settle() reports its result through `done`.
    done = false;
    got = 0;
    socket.async_read_some(asio::buffer(chunk), [this](error_code ec, std::size_t n) {
      done = true;
      result = ec;
      got = n;
    });
    // restart() is needed because the previous run stopped when it ran out of work.
    ioc.restart();
    ioc.run_until(deadline);
    if (!done) {
      timedOut = true;
      // The connection stays usable once the cancel has ended the read.
      // Where a cancel does not end it (Wine, at times), the socket is
      // closed and the client is at its end.
      error_code ignored;
      if (settle([&] { socket.cancel(ignored); })) {
        // The read may have completed during settle() with data rather than as cancelled, so `got`
        // can be nonzero.
        buffer.append(chunk, got);  // what came just before the cancel
      } else {
        eof = true;
        settle([&] { socket.close(ignored); });
      }
      return false;
    }
    buffer.append(chunk, got);
    // Any error, end of stream included, marks the end, yet bytes got with it still count.
    if (result) eof = true;
    return got > 0 || !result;
  }

  // Ends the pending operation with `end` and waits a bounded time for it:
  // true when it ended.
  template <class End>
  bool settle(End end) {
    // The handler sets `done` even when cancelled, so this tells an ended read from one still
    // stuck after 5 s.
    end();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
    return done;
  }
};

HttpClient::HttpClient(std::string_view host, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  error_code ec;
  // A failed connect only leaves connected() false; a malformed host throws from make_address.
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address(std::string(host)), port), ec);
  connected_ = !ec;
}

HttpClient::~HttpClient() = default;

bool HttpClient::send(std::string_view bytes) {
  bool done = false;
  error_code result;
  // The handler captures locals by reference; after 30 s the write is cancelled and run() waits
  // for its handler, so it never outlives the call.
  asio::async_write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), [&](error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::seconds(30));
  if (!done) {
    impl_->socket.cancel();
    impl_->ioc.restart();
    impl_->ioc.run();
    return false;
  }
  return !result;
}

// All fills share one deadline. The head keeps its final CRLF so that lines() can find the last
// header.
std::optional<HttpReply> HttpClient::read(std::chrono::milliseconds limit, bool headOnly) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string& b = impl_->buffer;
  std::size_t end;
  while ((end = b.find("\r\n\r\n")) == std::string::npos)
    if (!impl_->fill(deadline)) return std::nullopt;
  HttpReply r;
  r.head = b.substr(0, end + 2);
  b.erase(0, end + 4);
  if (r.head.size() < 12) return std::nullopt;
  // Reads the three status digits after "HTTP/1.1 "; for example, "HTTP/1.1 404 Not Found" gives
  // 404.
  std::from_chars(r.head.data() + 9, r.head.data() + 12, r.status);
  std::size_t length = 0;
  std::string cl = r.header("Content-Length");
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  // A missing or unparsable Content-Length leaves 0, and HEAD, 204, 304 and 1xx replies never take
  // a body.
  if (headOnly || r.status == 204 || r.status == 304 || r.status < 200) length = 0;
  while (b.size() < length)
    if (!impl_->fill(deadline)) return std::nullopt;
  r.body = b.substr(0, length);
  b.erase(0, length);
  return r;
}

std::optional<std::string> HttpClient::readUntil(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string& b = impl_->buffer;
  std::size_t at;
  while ((at = b.find(needle)) == std::string::npos)
    if (!impl_->fill(deadline)) return std::nullopt;
  // Returns everything up to and including the needle; the bytes after it stay buffered.
  std::string out = b.substr(0, at + needle.size());
  b.erase(0, at + needle.size());
  return out;
}

bool HttpClient::waitClosed(std::chrono::milliseconds limit, std::string* received) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads until the peer closes, an error occurs or the deadline passes; true unless the deadline
  // came first.
  while (impl_->fill(deadline)) {
  }
  if (received) *received = impl_->buffer;
  return !impl_->timedOut;
}

std::string httpRequest(std::string_view method, std::string_view target, std::optional<std::string> origin,
                        std::string_view body, std::string_view extraHeaders) {
  // The Host header is the same whatever port the request is sent to.
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9188\r\n";
  if (origin) r += "Origin: " + *origin + "\r\n";
  r += extraHeaders;
  // A POST always gets a Content-Length, "0" for an empty body.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r += body;
  return r;
}

std::optional<HttpReply> httpCall(std::uint16_t port, const std::string& request) {
  // Opens a new connection for each call; nullopt when connecting or sending fails, or when no
  // whole reply comes within 20 s.
  HttpClient c("127.0.0.1", port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read(std::chrono::seconds(20), request.starts_with("HEAD "));
}

}  // namespace kc::test
