// The helper's reading of HTTP requests, before any route: what a client
// sends goes over a loopback connection to one connection of the server
// (http_connection.*), whose handler reads every body to its end.
//
// The input is the bytes the client sends, with one shorthand so that short
// inputs can be long streams: 0xFF followed by a byte n (1 to 255) stands for
// n KiB more of the byte before it (0xFF 0x00 is 0xFF itself). The client
// sends all of it, then ends its side, and reads every reply to the end.
//
// What the connection holds of unparsed bytes never exceeds its limit (chunk
// lines with their extensions and trailers included), nothing crashes, every
// request that reached the handler gets its reply, and every reply is whole:
// after one that says the connection closes, nothing more comes.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "check.h"
#include "http_connection.h"

using kc::fuzz::check;
namespace httpd = kc::httpd;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Past this the shorthand adds nothing: more than every limit of the
// connection (the unparsed bytes, the unread body it skips).
constexpr std::size_t maxStream = 384 * 1024;

std::string expand(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c != 0xFF || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    const auto n = static_cast<unsigned char>(in[++i]);
    if (n == 0 || out.empty())
      out += '\xFF';
    else
      out.append(std::min<std::size_t>(std::size_t(n) * 1024, maxStream - std::min(maxStream, out.size())), out.back());
    if (out.size() >= maxStream) break;
  }
  return out;
}

// A server of one connection: every phase is entered, and each time what
// the connection holds is looked at.
class OneRoom : public httpd::Room {
 public:
  OneRoom() : Room(kc::HelperLimits{}) {}
  bool enter(httpd::Connection& c, httpd::Phase, std::uint32_t, std::int64_t) override {
    check(c.buffered() <= httpd::bufferLimit, "the connection holds more than its limit of unparsed bytes");
    return true;
  }
  bool draining() const override { return false; }
};

struct Listener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

// One reply from `in` at `pos`: its status, whether it says it closes, and
// whether the handler made it; false when what is there is not a whole reply.
bool nextReply(std::string_view in, std::size_t& pos, int& status, bool& closes, bool& handled) {
  const std::size_t end = in.find("\r\n\r\n", pos);
  if (end == std::string_view::npos || in.compare(pos, 9, "HTTP/1.1 ") != 0 || end - pos < 12) return false;
  const std::string_view head = in.substr(pos, end + 4 - pos);
  status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return false;
    status = status * 10 + (head[i] - '0');
  }
  closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
  handled = head.find("\r\nX-Read: ") != std::string_view::npos;
  std::size_t length = 0;
  if (std::size_t cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos) {
    for (std::size_t i = cl + 18; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i)
      length = length * 10 + std::size_t(head[i] - '0');
  } else if (status >= 200 && status != 204 && status != 304) {
    return false;
  }
  pos = end + 4;
  // A reply to HEAD has no body; only a refused target can be one here.
  if (status == 414 && in.compare(pos, 16, "414 URI Too Long") != 0) length = 0;
  if (in.size() - pos < length) return false;
  pos += length;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener* listener = new Listener;
  const std::string stream = expand(std::string_view(reinterpret_cast<const char*>(data), size));

  int handlerCalls = 0;
  kc::HelperHandler handler = [&](kc::HelperResponse& w, const kc::HelperRequest& r) {
    ++handlerCalls;
    check(!r.target.empty(), "a request without a target reached the handler");
    std::size_t read = 0;
    char buf[4096];
    while (std::size_t n = r.readBody(buf, sizeof buf)) read += n;
    check(r.readBody(buf, sizeof buf) == 0, "a body read again after its end");
    check(read <= stream.size(), "more body than was sent");
    if (!r.beginWork()) return;
    w.status = 200;
    w.set("X-Read", std::to_string(read));
  };

  asio::io_context ioc;
  tcp::socket client(ioc);
  client.connect(listener->acceptor.local_endpoint());
  auto connection = std::make_shared<httpd::Connection>();
  listener->acceptor.accept(connection->socket());
  OneRoom room;
  std::thread server([&] {
    connection->serve(handler, room);
    connection->closeSocket();
  });
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(client, asio::buffer(stream), ec);
    client.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::string replies;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(replies), ec);
  writer.join();
  server.join();

  std::size_t pos = 0;
  int handled = 0;
  bool closed = false;
  while (pos < replies.size()) {
    check(!closed, "bytes after a reply that closes the connection", replies.substr(pos, 200));
    int status = 0;
    bool closes = false, byHandler = false;
    check(nextReply(replies, pos, status, closes, byHandler), "a reply that is not whole", replies.substr(pos, 200));
    if (status == 100) continue;
    check(status == 200 || status == 400 || status == 414 || status == 431, "a status the server does not give",
          std::to_string(status));
    if (status == 431) check(closes, "a refused head that keeps the connection");
    handled += byHandler;
    closed = closes;
  }
  check(handled == handlerCalls, "a request in the handler got no reply",
        std::to_string(handled) + " replies from the handler", std::to_string(handlerCalls) + " calls");
  return 0;
}
