/*
 * Runs a fake ESC/POS network printer on a thread of its own. The constructor binds an acceptor,
 * and each accepted connection becomes a Session, kept alive only by the shared_ptrs its pending
 * handlers hold. A Session splits incoming bytes into data and recognised requests with match().
 * It answers DLE EOT at once and queues data, process id and GS r 1 items for pump(), which
 * handles them in order against the paper count that all connections share. When the peer's side
 * ends, finish() records what was printed and received under the mutex, where printed() and
 * received() wait for it.
 */
#include "escpos_printer.h"

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <array>
#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "printsink.h"

namespace kc::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Mode = EscposPrinter::Mode;

// An unknown name yields nullopt, not a default mode.
std::optional<Mode> EscposPrinter::modeNamed(std::string_view name) {
  const std::pair<std::string_view, Mode> names[] = {
      {"ready", Mode::ready},          {"out-of-paper", Mode::outOfPaper},
      {"cover-open", Mode::coverOpen}, {"near-end", Mode::nearEnd},
      {"silent", Mode::silent},        {"chatty", Mode::chatty},
      {"flood", Mode::flood},          {"echo", Mode::echo},
  };
  for (const auto& [n, m] : names)
    if (n == name) return m;
  return std::nullopt;
}

namespace {

// Which of the commands the printer acts on `bytes` is, or begins.
enum class Match { none, prefix, statusRequest, processId, paperStatus };

// Compares `b` with each pattern over their common length, then asks the pattern's tail predicate
// about each byte past it; prefix means "could still become this command". Example: "\x10\x04" is
// a prefix of DLE EOT and waits for more; adding '\x02' gives size 3 and statusRequest. Adding
// '\x05' instead fails the tail, and the later patterns do not start with 0x10, so the result is
// none.
Match match(std::string_view b) {
  auto fits = [&](std::string_view pattern, auto&& tail) {
    std::size_t n = std::min(b.size(), pattern.size());
    if (b.substr(0, n) != pattern.substr(0, n)) return Match::none;
    for (std::size_t i = pattern.size(); i < b.size(); ++i)
      if (!tail(i - pattern.size(), std::uint8_t(b[i]))) return Match::none;
    return Match::prefix;
  };
  // GS r 1 takes no bytes past its pattern, so any further byte breaks the match.
  const auto anything = [](std::size_t, std::uint8_t) { return false; };
  // DLE EOT n, n = 1..4
  if (fits(std::string_view("\x10\x04", 2), [](std::size_t i, std::uint8_t c) { return i == 0 && c >= 1 && c <= 4; }) ==
      Match::prefix)
    return b.size() == 3 ? Match::statusRequest : Match::prefix;
  // GS ( H pL=6 pH=0 fn=48 m=48 d1..d4
  if (fits(std::string_view("\x1d\x28\x48\x06\x00\x30\x30", 7),
           [](std::size_t i, std::uint8_t c) { return i < 4 && c >= '0' && c <= '9'; }) == Match::prefix)
    return b.size() == 11 ? Match::processId : Match::prefix;
  // GS r 1
  if (fits(std::string_view("\x1d\x72\x01", 3), anything) == Match::prefix)
    return b.size() == 3 ? Match::paperStatus : Match::prefix;
  return Match::none;
}

}  // namespace

// Shared by all sessions. Apart from printed and received, it is used on the io_context thread, or
// by the constructor before that thread starts, so only those two vectors are guarded by the
// mutex.
struct EscposPrinter::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Options options;
  // Starts at options.paper (the maximum size_t by default) and is reduced by pump(), so paper
  // that one job uses up is gone for the jobs after it.
  std::size_t paperLeft = 0;  // of the printer, whichever connection prints
  std::size_t connections = 0;
  // Sessions that ended with keepsOpen are held here, so their sockets stay open as long as the
  // Impl lives.
  std::vector<std::shared_ptr<void>> kept;  // connections it keeps open
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> printed, received;

  // Out of paper either through the mode or because paperLeft has reached 0.
  bool paperOut() const { return options.mode == Mode::outOfPaper || paperLeft == 0; }
  bool stopped() const { return paperOut() || options.mode == Mode::coverOpen; }
  bool speaks() const { return options.mode != Mode::silent; }

  // The answer to DLE EOT n.
  std::uint8_t status(int n) const {
    const bool coverOpen = options.mode == Mode::coverOpen, nearEnd = options.mode == Mode::nearEnd;
    // n comes from held[2], which match() limits to 1..4, so the default case serves only DLE EOT
    // 4.
    switch (n) {
      case 1: return std::uint8_t(0x16 | (stopped() ? 0x08 : 0));  // bit 2: the drawer pin, no fault
      case 2: return std::uint8_t(0x12 | (coverOpen ? 0x04 : 0) | (paperOut() ? 0x20 : 0));
      case 3: return 0x12;
      default: return std::uint8_t(0x12 | (nearEnd ? 0x0C : 0) | (paperOut() ? 0x6C : 0));
    }
  }
  // The answer to GS r 1: the paper sensors.
  std::uint8_t paperSensors() const {
    // Running out of paper takes precedence over nearEnd.
    return std::uint8_t(paperOut() ? 0x0F : options.mode == Mode::nearEnd ? 0x03 : 0x00);
  }

  // Re-arms itself after each accepted connection and stops at the first accept error.
  void accept();
};

// One connection. Handlers hold it by shared_ptr and the Impl by pointer: the
// Impl outlives the io_context's run.
struct EscposPrinter::Session : std::enable_shared_from_this<Session> {
  // index numbers connections in accept order from 0, through the printer's shared counter;
  // strayFrom is compared with it.
  Session(Impl& p, tcp::socket s)
      : printer(p),
        socket(std::move(s)),
        printTimer(p.ioc),
        chatter(p.ioc),
        wakeTimer(p.ioc),
        readTimer(p.ioc),
        statusBackTimer(p.ioc),
        owedTimer(p.ioc),
        index(p.connections++) {}

  Impl& printer;
  tcp::socket socket;
  // finish() cancels every timer, but a handler already queued still runs without an error, which
  // is why each handler also checks `ended`.
  asio::steady_timer printTimer, chatter, wakeTimer, readTimer, statusBackTimer, owedTimer;
  std::size_t index;        // of the printer's connections, from 0
  bool dataCame = false;    // the first data was read
  std::string owed;         // status answers not yet sent (doubleAnswers)
  bool awake = true;        // answers status requests at once
  std::string heldAnswers;  // status answers kept until it is awake
  std::array<char, 4096> buf{};
  // held keeps the bytes that may begin a command until match() decides; raw keeps every byte as
  // received.
  std::string raw, printed, held;  // held: the start of a command, perhaps
  bool ended = false;
  bool idAsked = false;  // a process id request came
  int askedSinceId = 0;  // status requests since

  struct Item {
    Match kind = Match::none;  // none: data
    std::string bytes;
    bool timed = false;  // the print time has passed
  };
  // Consecutive data is merged into one Item by data(), so a request item always separates data.
  // Its answer then waits until the data before it has printed.
  std::deque<Item> queue;  // what waits to be printed or answered, in order
  // True while printTimer runs for the front process id item; pump() does nothing until the timer
  // clears it.
  bool printing = false;

  std::deque<std::string> out;
  // At most one async_write is in flight; the out deque keeps later sends in order behind it.
  bool writing = false;

  // With a statusDelay the session starts asleep: answers collect in heldAnswers until wakeTimer
  // fires and, with deafUntilAwake, reading starts only then.
  void start() {
    if (printer.options.statusDelay.count() > 0) {
      awake = false;
      wakeTimer.expires_after(printer.options.statusDelay);
      wakeTimer.async_wait([self = shared_from_this()](error_code e) {
        if (e || self->ended) return;
        self->awake = true;
        if (!self->heldAnswers.empty()) self->send(std::exchange(self->heldAnswers, {}));
        if (self->printer.options.deafUntilAwake) self->read();
      });
    }
    if (printer.options.mode == Mode::chatty) {
      send(std::string("\x13\x11", 2));
      chat();
    }
    // Queued before any read starts, so the junk lies ahead of every answer in `out`.
    if (printer.options.mode == Mode::flood) send(junk(256 * 1024));  // ahead of any answer
    // The single read() chain starts here, unless the wake handler starts it instead.
    if (awake || !printer.options.deafUntilAwake) read();
  }

  // Every byte has the top bit set and cycles through 0x80..0xFF; for example, byte 130 is 0x82.
  static std::string junk(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(0x80 | (i % 128));  // never a documented answer
    return s;
  }

  // An automatic status back block (its last three bytes look like GS r 1
  // answers, paper end among them), then XOFF/XON.
  void chat() {
    // Repeats every 50 ms until the session ends.
    send(std::string("\x14\x00\x00\x0f", 4));
    send(std::string("\x13\x11", 2));
    chatter.expires_after(std::chrono::milliseconds(50));
    chatter.async_wait([self = shared_from_this()](error_code e) {
      if (!e && !self->ended) self->chat();
    });
  }

  void read() {
    const std::size_t rate = printer.options.readRate;
    // A readRate caps each read at min(rate, 4096) bytes, and reads are then spaced 10 ms apart;
    // for example, 100 gives about 10,000 bytes a second. With 0, reads follow each other at once
    // with the full buffer.
    auto room = asio::buffer(buf.data(), rate > 0 ? std::min(rate, buf.size()) : buf.size());
    socket.async_read_some(room, [self = shared_from_this()](error_code e, std::size_t n) {
      // Bytes are handled before the error check. Echo mode sends them back and counts them as
      // printed, bypassing match() and the queue.
      self->raw.append(self->buf.data(), n);
      if (self->printer.options.mode == Mode::echo) {
        if (n > 0) self->send(std::string(self->buf.data(), n));
        self->printed.append(self->buf.data(), n);
      } else {
        for (std::size_t i = 0; i < n; ++i) self->take(self->buf[i]);
      }
      // One XON for each read that brought data, not for each byte.
      if (n > 0 && self->printer.options.flowControl && self->printer.speaks()) self->send("\x11");
      if (e) {
        self->data(std::exchange(self->held, {}));  // a command cut short prints as it is
      }
      // Runs before finish(), so the last data and the cut-short command are in `printed` when it
      // is recorded.
      self->pump();
      if (e) return self->finish();
      if (self->printer.options.readRate == 0) return self->read();
      self->readTimer.expires_after(std::chrono::milliseconds(10));
      self->readTimer.async_wait([self](error_code te) {
        if (!te && !self->ended) self->read();
      });
    });
  }

  // The first byte of the slip: what comes with it.
  void firstData() {
    // Set first, so data() calls this only once for each connection.
    dataCame = true;
    // For example, strayFrom 1 spares the first connection and sends to every later one.
    if (!printer.options.strayOnData.empty() && index >= printer.options.strayFrom) send(printer.options.strayOnData);
    if (printer.options.statusBackEvery.count() > 0) statusBack();
  }

  void statusBack() {
    // Repeats every statusBackEvery until the session ends.
    send(std::string("\x10\x00\x00\x00", 4));
    statusBackTimer.expires_after(printer.options.statusBackEvery);
    statusBackTimer.async_wait([self = shared_from_this()](error_code e) {
      if (!e && !self->ended) self->statusBack();
    });
  }

  // Resolves held from its front. A prefix waits for more bytes; a non-match releases only its
  // first byte as data and retries the rest; a whole command is acted on and cleared. Example:
  // "\x1d\x72" followed by 'A' matches nothing, so 0x1D becomes data, then 'r', then 'A'.
  void take(char c) {
    held.push_back(c);
    while (!held.empty()) {
      Match m = match(held);
      if (m == Match::prefix) return;
      if (m == Match::none) {
        data(held.substr(0, 1));
        held.erase(0, 1);
        continue;
      }
      if (m == Match::statusRequest) {
        // Real time: answered on arrival, whatever waits before it.
        if (printer.speaks() && idAsked && ++askedSinceId == 2 && !printer.options.strayReply.empty())
          send(printer.options.strayReply);
        if (printer.speaks()) answerStatus(char(printer.status(held[2])));
      } else {
        if (m == Match::processId) idAsked = true;
        // The four id digits follow the 7-byte pattern. The earlier job's reply goes out on
        // arrival, ahead of this job's own id answer, which waits in the queue.
        if (m == Match::processId && printer.options.earlierJob && printer.speaks()) sendEarlierJob(held.substr(7, 4));
        queue.push_back({m, m == Match::processId ? held.substr(7, 4) : std::string()});
      }
      held.clear();
    }
  }

  void answerStatus(char answer) {
    // Each request adds two copies to owed and sends the oldest; the timer is re-armed on each
    // request. Example: answers A then B in quick succession send A, then A, leaving "BB" for 50
    // ms later. This path ignores `awake`.
    if (printer.options.doubleAnswers) {
      owed += std::string(2, answer);
      send(owed.substr(0, 1));
      owed.erase(0, 1);
      owedTimer.expires_after(std::chrono::milliseconds(50));
      owedTimer.async_wait([self = shared_from_this()](error_code e) {
        if (!e && !self->ended && !self->owed.empty()) self->send(std::exchange(self->owed, {}));
      });
      return;
    }
    if (awake)
      send(std::string(1, answer));
    else
      heldAnswers += answer;
  }

  // Another id than `ours`, then its GS r 1 answer (all well then).
  void sendEarlierJob(const std::string& ours) {
    // Bumps the last digit with wraparound, for example "0129" becomes "0120". The last zero byte
    // is the all-well GS r 1 answer, the same byte paperSensors() gives.
    std::string other = ours;
    other[3] = char('0' + (other[3] - '0' + 1) % 10);
    send("\x37\x22" + other + std::string(1, '\0') + std::string(1, '\0'));
  }

  void data(const std::string& bytes) {
    // Empty input, such as an empty held at the end, starts no item and does not count as the
    // first data.
    if (bytes.empty()) return;
    if (!dataCame) firstData();
    if (queue.empty() || queue.back().kind != Match::none) queue.push_back({});
    queue.back().bytes += bytes;
  }

  // Prints and answers what waits, in order, until it stops.
  void pump() {
    // A stopped printer leaves the queue untouched; pump() runs again only after the next read or
    // when the print timer fires.
    while (!queue.empty() && !printing && !ended && !printer.stopped()) {
      Item& item = queue.front();
      if (item.kind == Match::none) {
        // Prints as much as the paper allows: 100 bytes with 60 left prints 60, leaves 40 queued
        // and sets paperLeft to 0, which stops the printer.
        std::size_t n = std::min(item.bytes.size(), printer.paperLeft);
        printed.append(item.bytes, 0, n);
        printer.paperLeft -= n;
        item.bytes.erase(0, n);
        if (!item.bytes.empty()) return;  // the paper ran out
      } else if (item.kind == Match::processId) {
        // The first visit to a process id item starts the print time and returns; the handler
        // marks the item timed and pumps again, so the answer goes out printTime after the data
        // before it has printed.
        if (printer.options.printTime.count() > 0 && !item.timed) {
          printing = true;
          printTimer.expires_after(printer.options.printTime);
          printTimer.async_wait([self = shared_from_this()](error_code e) {
            if (e) return;
            self->printing = false;
            // Still the same item, since pump() does nothing while `printing` is set.
            self->queue.front().timed = true;
            self->pump();
          });
          return;
        }
        // With processIds off the request is consumed silently, but it still waits its turn and
        // its print time.
        if (printer.speaks() && printer.options.processIds) send("\x37\x22" + item.bytes + std::string(1, '\0'));
      } else if (printer.speaks()) {
        // Reports the paper state at the time the request is reached, not when it arrived.
        send(std::string(1, char(printer.paperSensors())));
      }
      queue.pop_front();
    }
  }

  void send(std::string bytes) {
    out.push_back(std::move(bytes));
    write();
  }

  void write() {
    if (writing || ended) return;
    // In flood mode an empty queue is refilled with 64 KB of junk, so writing goes on for as long
    // as the peer reads.
    if (out.empty() && printer.options.mode == Mode::flood) out.push_back(junk(64 * 1024));
    if (out.empty()) return;
    writing = true;
    // The sent item is popped even on error; an error ends the chain.
    asio::async_write(socket, asio::buffer(out.front()), [self = shared_from_this()](error_code e, std::size_t) {
      self->writing = false;
      self->out.pop_front();
      if (!e) self->write();
    });
  }

  void finish() {
    // Set first, so later handlers and write() stop.
    ended = true;
    error_code ignored;
    printTimer.cancel();
    chatter.cancel();
    wakeTimer.cancel();
    readTimer.cancel();
    statusBackTimer.cancel();
    owedTimer.cancel();
    if (printer.options.keepsOpen)
      printer.kept.push_back(shared_from_this());  // closed with the printer
    else
      socket.close(ignored);
    // Called on the io thread before the job is recorded and waiters are woken.
    if (printer.options.onJob) printer.options.onJob(printed);
    std::lock_guard<std::mutex> lock(printer.mutex);
    printer.printed.push_back(printed);
    printer.received.push_back(raw);
    printer.changed.notify_all();
  }
};

void EscposPrinter::Impl::accept() {
  // The raw Impl pointer stays valid because the destructor stops and joins the thread before the
  // Impl can go away.
  acceptor.async_accept([self = this](error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<Session>(*self, std::move(s))->start();
    self->accept();
  });
}

// Without a given ip, each of up to 20 attempts takes a fresh privateLoopback() address; with one,
// the first failure ends the loop. The small receive buffer makes a slow reader stall the client's
// writes. Port 0 gets a system-chosen port, which local_endpoint() reports.
EscposPrinter::EscposPrinter(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->paperLeft = impl_->options.paper;
  for (int attempt = 0; attempt < 20 && !listening_; ++attempt) {
    ip_ = impl_->options.ip.empty() ? privateLoopback() : impl_->options.ip;
    error_code ec;
    tcp::endpoint ep(asio::ip::make_address(ip_, ec), impl_->options.port);
    if (!ec) impl_->acceptor.open(ep.protocol(), ec);
    if (!ec && (impl_->options.deafUntilAwake || impl_->options.readRate > 0))
      impl_->acceptor.set_option(tcp::socket::receive_buffer_size(4096), ec);
    if (!ec) impl_->acceptor.bind(ep, ec);
    if (!ec) impl_->acceptor.listen(16, ec);
    if (ec) {
      impl_->acceptor.close(ec);
      if (!impl_->options.ip.empty()) break;
      continue;
    }
    port_ = impl_->acceptor.local_endpoint().port();
    listening_ = true;
  }
  // When binding fails, listening() is false and no thread runs, so the destructor has nothing to
  // join.
  if (!listening_) return;
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

EscposPrinter::~EscposPrinter() {
  // stop() ends run() with handlers still pending; the join means none runs while the Impl is
  // destroyed.
  if (impl_->thread.joinable()) {
    impl_->ioc.stop();
    impl_->thread.join();
  }
}

void EscposPrinter::setMode(Mode mode) {
  // On the printer's own thread, where every connection reads the mode.
  asio::post(impl_->ioc, [impl = impl_.get(), mode] { impl->options.mode = mode; });
}

std::vector<std::string> EscposPrinter::printed(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // At the limit it returns whatever is there, which may be fewer than `count`; the copy is taken
  // under the lock.
  impl_->changed.wait_for(lock, limit, [&] { return impl_->printed.size() >= count; });
  return impl_->printed;
}

std::vector<std::string> EscposPrinter::received(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Same wait as printed(), over the raw bytes.
  impl_->changed.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
  return impl_->received;
}

}  // namespace kc::test
