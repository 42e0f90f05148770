// One connection of the print helper's HTTP server: its phases, each with its
// time limit, and the exchange of a request and its reply. The server that
// keeps the connections' places (http_server.cpp) is its Room.
#pragma once

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper.h"

namespace kc::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request heads up to this size: a page's head is a few hundred bytes, and
// 64 connections at this size stay small.
constexpr std::uint32_t headLimit = 64 * 1024;
// A body the handler left unread is skipped up to this much to keep the
// connection; beyond it the connection is closed after the reply.
constexpr std::size_t skipLimit = 256 * 1024;
// What one connection may hold of what a client sent but the parser has
// not consumed yet: a head, one read's worth past it, and so every chunk
// line and trailer, whose extensions the parser itself does not bound.
constexpr std::size_t bufferLimit = headLimit + 16384;

using Clock = std::chrono::steady_clock;

inline std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The life of a connection. Each phase has its limit, set when the phase is
// entered (Connection::enter, from the table in phaseDeadline) and enforced
// by the server's watchdog:
//
//   firstRequest -> head -> [body <-> handler] -> reply -> idle -> head ...
//                                                       -> closing
//                                                       -> stream <-> event
//
// firstRequest and idle wait for a request; there the connection may give
// its place to a new one (the server's eviction).
enum class Phase : std::uint8_t {
  firstRequest,  // connected, nothing received yet
  head,          // a request head is arriving
  body,          // the route reads the body
  handler,       // the route works (printing bounds itself)
  reply,         // the reply is being written
  idle,          // keep-alive, between requests
  closing,       // the reply is out; the rest of the input is read briefly
  stream,        // an event stream waits for its next event (no limit)
  event,         // an event is being written to its page
};

inline bool streams(Phase p) { return p == Phase::stream || p == Phase::event; }

inline bool waitsForRequest(Phase p) { return p == Phase::firstRequest || p == Phase::idle; }

class Connection;

// What a connection tells the server it belongs to. The server keeps each
// connection's place (waiting or busy, since when, evicted, its deadline)
// under one lock.
class Room {
 public:
  // The connection enters phase `p` with generation `generation` and the
  // deadline (steady milliseconds, 0 for none). False when it must close
  // now: serving stops, or its place was given to a new connection while it
  // waited for a request.
  //
  // While serving stops, only a request already past its head goes on
  // (body, handler, reply, closing); every other phase is refused. A place
  // whose deadline the watchdog has passed is refused too: a request whose
  // bytes arrive as its time runs out is then not served at all, rather
  // than served without a reply.
  virtual bool enter(Connection& c, Phase p, std::uint32_t generation, std::int64_t deadline) = 0;
  // Serving stops: the reply says the connection closes.
  virtual bool draining() const = 0;
  const HelperLimits limits;

 protected:
  explicit Room(const HelperLimits& l) : limits(l) {}
  virtual ~Room() = default;
};

// One connection, served on a thread of its own. It arms no timer of its own
// (on Windows every io_context with a timer costs a thread): the server's
// watchdog closes it when the deadline of its phase passes.
class Connection {
 public:
  Connection() = default;

  tcp::socket& socket() { return socket_; }
  // The server's record of this connection, set before serve().
  void* place = nullptr;

  // From any thread: closes the socket on the connection's own thread if it
  // is still in the phase of `generation`; a phase that has ended meanwhile
  // (a request arrived just as its idle time ran out) is left alone.
  void interrupt(std::uint32_t generation);
  // From any thread: closes the socket whatever the phase (serving stops).
  void close();

  void serve(const HelperHandler& handler, Room& room);

  void closeSocket();

  // What the connection holds of the client's bytes that the parser has not
  // taken (never more than bufferLimit).
  std::size_t buffered() const { return buffer_.size(); }

 private:
  bool enter(Phase p);
  std::int64_t phaseDeadline(Phase p) const;
  template <class Start>
  error_code await(Start start, std::size_t* bytes = nullptr);
  error_code writeAll(std::string_view a, std::string_view b = {});
  error_code readHead(http::request_parser<http::buffer_body>& parser);
  bool skipArrived(http::request_parser<http::buffer_body>& parser, bool& broken);
  bool exchange(const HelperHandler& handler, bool last);
  bool routeable(HelperRequest& request, HelperResponse& response);
  error_code writeResponse(const HelperResponse& r, bool head, bool close);
  void plainReply(int status);
  void lingeringClose();
  void streamReply(ReplyStream& stream);

  asio::io_context ioc_{1};  // first, so that it outlives the socket
  tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_{bufferLimit};
  Room* room_ = nullptr;
  // Phase and generation change only on the connection's own thread; the
  // closures that interrupt() posts run there too.
  Phase phase_ = Phase::firstRequest;
  std::uint32_t generation_ = 0;
  Clock::time_point connected_, headStart_, bodyStart_;
};

}  // namespace kc::httpd
