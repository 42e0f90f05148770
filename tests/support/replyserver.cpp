/*
 * Serves scripted HTTP replies on an Asio thread. Each accepted connection reads up to the blank
 * line, records the request target, asks the handler for a Reply and plays it: `now`, then after
 * `delay` the `later` bytes, then either a half-close and drain or an endless read that holds the
 * connection. Pending handlers keep each Conn alive through their shared_ptr, and stopping the
 * io_context in the destructor ends them all.
 */
#include "replyserver.h"

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace kc::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Reply withStatus(int status, std::string body, std::string extraHeaders) {
  Reply r;
  // extraHeaders goes in verbatim before the blank line, so each of its lines needs its own CRLF;
  // withStatus(404, "no") gives "HTTP/1.1 404 Scripted\r\nContent-Length: 2\r\nConnection:
  // close\r\n\r\nno".
  r.now = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
  return r;
}

Reply raw(std::string now, std::chrono::milliseconds delay, std::string later) {
  Reply r;
  r.now = std::move(now);
  r.delay = delay;
  r.later = std::move(later);
  return r;
}

Reply silentReply() {
  Reply r;
  r.silent = true;
  return r;
}

Reply ok200(std::string body) { return withStatus(200, std::move(body)); }

struct ReplyServer::Impl {
  asio::io_context ioc;  // first, so that it outlives the sockets
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::string address;
  std::uint16_t port = 0;
  bool listening = false;
  mutable std::mutex m;
  std::vector<std::string> targets;
  std::thread thread;

  struct Conn {
    explicit Conn(asio::io_context& ioc) : socket(ioc), timer(ioc) {}
    tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf in;
    Reply reply;
  };

  void accept() {
    auto c = std::make_shared<Conn>(ioc);
    acceptor.async_accept(c->socket, [this, c](error_code ec) {
      if (ec) return;
      readRequest(c);
      accept();
    });
  }

  void readRequest(std::shared_ptr<Conn> c) {
    asio::async_read_until(c->socket, c->in, "\r\n\r\n", [this, c](error_code ec, std::size_t n) {
      if (ec) return;
      // n counts the bytes through the first blank line, so head holds only the request head even
      // when more arrived in the same read.
      std::string head(asio::buffers_begin(c->in.data()), asio::buffers_begin(c->in.data()) + std::ptrdiff_t(n));
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      // The target lies between the first two spaces: "GET /a?b HTTP/1.1" has them at 3 and 8,
      // giving substr(4, 4) = "/a?b"; with no space at all it is empty.
      std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(m);
        targets.push_back(target);
      }
      // The handler runs on the server thread after the target is recorded, so targets() already
      // lists a request whose reply is still being written.
      c->reply = handler(target);
      if (c->reply.silent) return hold(c);
      asio::async_write(c->socket, asio::buffer(c->reply.now), [this, c](error_code e, std::size_t) {
        if (e) return;
        // With no pause and no later bytes the timer is skipped and the connection finishes at
        // once.
        if (c->reply.delay.count() == 0 && c->reply.later.empty()) return finish(c);
        c->timer.expires_after(c->reply.delay);
        c->timer.async_wait([this, c](error_code e2) {
          if (e2) return;
          asio::async_write(c->socket, asio::buffer(c->reply.later), [this, c](error_code e3, std::size_t) {
            if (e3) return;
            finish(c);
          });
        });
      });
    });
  }

  void finish(std::shared_ptr<Conn> c) {
    if (c->reply.hold) return hold(c);
    error_code ignored;
    // Half-closing ends the stream toward the client while reading from it stays possible.
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Drain what the client still sends, so that closing does not reset.
    drain(c);
  }

  void drain(std::shared_ptr<Conn> c) {
    auto buf = std::make_shared<std::array<char, 512>>();
    c->socket.async_read_some(asio::buffer(*buf), [this, c, buf](error_code e, std::size_t) {
      if (!e) drain(c);
    });
  }

  // Keeps the connection open until the server ends.
  void hold(std::shared_ptr<Conn> c) {
    auto buf = std::make_shared<std::array<char, 512>>();
    c->socket.async_read_some(asio::buffer(*buf), [this, c, buf](error_code e, std::size_t) {
      if (!e) hold(c);
    });
  }
};

ReplyServer::ReplyServer(std::string address, std::uint16_t port, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->address = address;
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return;
  tcp::endpoint ep(addr, port);
  impl_->acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(256, ec);
  if (ec) return;
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listening = true;
  impl_->accept();
  // Started only after listen succeeded; on any earlier failure listening stays false and the
  // destructor finds no thread to join.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

ReplyServer::~ReplyServer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool ReplyServer::listening() const { return impl_->listening; }
std::uint16_t ReplyServer::port() const { return impl_->port; }
std::string ReplyServer::base() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port); }
int ReplyServer::requests() const {
  std::lock_guard lock(impl_->m);
  return int(impl_->targets.size());
}
std::vector<std::string> ReplyServer::targets() const {
  std::lock_guard lock(impl_->m);
  return impl_->targets;
}

}  // namespace kc::test
