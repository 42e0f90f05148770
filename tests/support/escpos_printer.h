// An ESC/POS network printer stand-in: answers real-time status requests
// (DLE EOT n) at once, prints the data and answers GS ( H fn 48 (process id)
// and GS r 1 once the data before them has printed, in one of the states a
// real printer can be in. Requests inside the data (a GS r in the slip, a
// DLE EOT in image bytes) are acted on as the real thing does: real-time
// ones on arrival, the others when reached; they are not printed. Like PrintSink it listens on a loopback address of
// its own unless told one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kc::test {

class EscposPrinter {
 public:
  enum class Mode {
    ready,       // prints, answers everything
    outOfPaper,  // takes the data and keeps it, prints nothing, never answers a process id
    coverOpen,   // the same, with the cover open
    nearEnd,     // prints, and warns of the paper's end
    silent,      // a one-way clone: prints and never sends a byte
    chatty,      // ready, and sends automatic status back blocks and XON/XOFF unasked
    flood,       // ready, behind a stream of bytes that never ends
    echo,        // sends back every byte it gets and answers nothing; prints it all
  };
  // "ready", "out-of-paper", "cover-open", "near-end", "silent", "chatty", "flood", "echo".
  static std::optional<Mode> modeNamed(std::string_view name);

  struct Options {
    Mode mode = Mode::ready;
    std::string ip;  // empty: privateLoopback()
    std::uint16_t port = 9100;
    // How long a slip takes to print: the time from a process id request to
    // its answer.
    std::chrono::milliseconds printTime{0};
    // The bytes its paper lasts for; then it stops as out of paper.
    std::size_t paper = std::numeric_limits<std::size_t>::max();
    // Knows GS ( H (else it skips it and answers only GS r 1).
    bool processIds = true;
    // Answers the status requests of a connection's first moments only
    // once this long after it opened (a printer waking up), then at once.
    std::chrono::milliseconds statusDelay{0};
    // Reads nothing either until then, through a small receive buffer: a
    // large slip is still being written when the answers come.
    bool deafUntilAwake = false;
    // Sends XON after each piece of data it reads, as some interfaces do.
    bool flowControl = false;
    // When a process id request arrives, first sends the tail of an earlier
    // job: another id (GS ( H's answer, also when it lacks GS ( H), then
    // that job's GS r 1 answer, as when a job queued before ours finishes.
    bool earlierJob = false;
    // Sent just before the answer to the second status request after a
    // process id request: another reply reaching the connection while a
    // status request is open (an earlier job's GS I block, say).
    std::string strayReply;
    // Reads at most this many bytes every 10 ms, through a 4 KB receive
    // buffer (0: as fast as it can): a slow printer's small window.
    std::size_t readRate = 0;
    // Sends an automatic status back block (all well) this often, the first
    // with the first data it reads (0: never).
    std::chrono::milliseconds statusBackEvery{0};
    // Answers each DLE EOT twice. The answers owed go out one for each
    // request that comes, the rest 50 ms after the last: the copies land on
    // the requests that follow, as on a printer whose second copy trails.
    bool doubleAnswers = false;
    // Sent once, as the first data of the slip is read, on connections from
    // the `strayFrom`th on (counted from 0): another job's answer.
    std::string strayOnData;
    std::size_t strayFrom = 0;
    // Keeps its side of the connection open after ours has ended.
    bool keepsOpen = false;
    // Called on the printer's thread with what each connection printed.
    std::function<void(const std::string&)> onJob;
  };

  explicit EscposPrinter(Options options);
  EscposPrinter() : EscposPrinter(Options{}) {}
  ~EscposPrinter();
  EscposPrinter(const EscposPrinter&) = delete;
  EscposPrinter& operator=(const EscposPrinter&) = delete;

  // Changes the printer's state while it runs (paper loaded, cover shut):
  // connections from then on meet the new one.
  void setMode(Mode mode);

  bool listening() const { return listening_; }
  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }

  // Of each connection that has ended, in the order they ended, waiting up
  // to `limit` until there are at least `count`: what it printed (the data
  // as it comes out, without the status and completion requests) and the
  // bytes it received.
  std::vector<std::string> printed(std::size_t count = 1,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> received(std::size_t count = 1,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  struct Session;
  std::shared_ptr<Impl> impl_;
  bool listening_ = false;
  std::string ip_;
  std::uint16_t port_ = 0;
};

}  // namespace kc::test
