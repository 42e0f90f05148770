/*
 * Runs a fake network printer: a TCP listener on a random 127.x.y.z address whose accepted
 * connections are read to their end on an Asio thread, or, with reads off, kept open unread. Each
 * ended connection's bytes are appended to a list under a mutex, and jobs() waits on a condition
 * variable until enough have arrived. The constructor tries up to 20 addresses and starts the
 * thread only once one listens; the destructor stops the io_context and joins the thread.
 */
#include "printsink.h"

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <random>
#include <thread>

namespace kc::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string privateLoopback() {
  static std::mt19937 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  // Each of the three octets is drawn from 2..253, giving 252^3 addresses; the mutex guards the
  // shared generator.
  std::uniform_int_distribution<int> part(2, 253);
  return "127." + std::to_string(part(rng)) + "." + std::to_string(part(rng)) + "." + std::to_string(part(rng));
}

// Handlers hold the Impl by plain pointer: it outlives the io_context's run,
// and the handlers left pending die with the io_context.
struct PrintSink::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  bool reads = true;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> done;
  std::list<tcp::socket> held;  // connections that are never read
  int accepted = 0;

  struct Reader {
    tcp::socket socket;
    std::string data;
    std::array<char, 65536> buf;
  };

  void accept() {
    acceptor.async_accept([self = this](error_code ec, tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->accepted;
      }
      if (self->reads) {
        auto r = std::make_shared<Reader>(Reader{std::move(s), {}, {}});
        self->read(r);
      } else {
        self->held.push_back(std::move(s));
      }
      self->accept();
    });
  }

  void read(std::shared_ptr<Reader> r) {
    r->socket.async_read_some(asio::buffer(r->buf), [self = this, r](error_code ec, std::size_t n) {
      // n can be 0 on an error or the end of the stream; bytes of the last read are kept before
      // the connection's data is handed over.
      r->data.append(r->buf.data(), n);
      if (!ec) return self->read(r);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->done.push_back(std::move(r->data));
      self->changed.notify_all();
    });
  }
};

PrintSink::PrintSink(std::uint16_t port, bool reads) : impl_(std::make_shared<Impl>()) {
  impl_->reads = reads;
  for (int attempt = 0; attempt < 20 && !listening_; ++attempt) {
    ip_ = privateLoopback();
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address(ip_), port);
    impl_->acceptor.open(ep.protocol(), ec);
    // Set on the acceptor before bind and listen, so that the sockets it accepts take the small
    // buffer from it.
    if (!reads && !ec) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(128, ec);
    // A failed bind, as when another sink holds this address and port, closes the acceptor and the
    // next attempt draws a new address.
    if (ec) {
      impl_->acceptor.close(ec);
      continue;
    }
    port_ = impl_->acceptor.local_endpoint().port();
    listening_ = true;
  }
  if (!listening_) return;
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

PrintSink::~PrintSink() {
  if (impl_->thread.joinable()) {
    impl_->ioc.stop();
    impl_->thread.join();
  }
}

int PrintSink::accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<std::string> PrintSink::jobs(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Returns whatever has ended when the time runs out, so the result can hold fewer than count
  // entries.
  impl_->changed.wait_for(lock, limit, [&] { return impl_->done.size() >= count; });
  return impl_->done;
}

}  // namespace kc::test
