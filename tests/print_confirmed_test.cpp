// Printer readiness and confirmed prints on network printers, against the
// ESC/POS printer stand-in in each of its states.
#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "escpos.h"
#include "print.h"
#include "sendqueue.h"
#include "support/escpos_printer.h"
#include "support/printsink.h"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::EscposPrinter;
using Mode = EscposPrinter::Mode;
using Clock = std::chrono::steady_clock;

// A slip: text, a feed (ESC d 3) and a cut (GS V 0).
const std::string slip("Kasse 1\nBon 0042\nSumme 12,50\n\x1b\x64\x03\x1d\x56\x00", 35);

// Whether this system shows what of a connection's sent bytes is not yet
// acknowledged (Linux, Windows 10 1703 on; not Wine).
bool sendQueueShown() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  static const bool shown = [] {
    asio::io_context ioc;
    boost::system::error_code e;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc), server(ioc);
    client.connect(acceptor.local_endpoint(), e);
    if (e) return false;
    acceptor.accept(server, e);
    return unacknowledgedBytes(std::intptr_t(client.native_handle()), 0).has_value();
  }();
  return shown;
}

// One round of status requests, DLE EOT 1 to 4.
const std::string round =
    escpos::statusRequest(1) + escpos::statusRequest(2) + escpos::statusRequest(3) + escpos::statusRequest(4);

constexpr std::string_view silent = "the printer does not answer status requests";
constexpr std::string_view noise = "the printer sends data that is not a status answer";

// Whether `bytes` is one completion request: GS ( H fn 48 with four digits, then GS r 1.
bool completionRequest(std::string_view bytes) {
  if (bytes.size() != 14) return false;
  std::string id(bytes.substr(7, 4));
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return bytes == escpos::completionRequest({id[0], id[1], id[2], id[3]});
}

// Whether `bytes` is nothing but rounds of status requests, the last one
// perhaps cut short by the end of the connection.
bool statusRounds(std::string_view bytes) {
  for (int n = 1; !bytes.empty(); n = n % 4 + 1, bytes.remove_prefix(3))
    if (bytes.substr(0, 3) != escpos::statusRequest(n)) return false;
  return true;
}

// Windows' counts of a connection, as SIO_TCP_INFO gives them (Wine gives
// none): a retransmission counts among the bytes sent, and is no byte more
// of the slip gone out.
TEST(SendQueue, WindowsCountsTable) {
  struct Case {
    const char* what;
    TcpSentCounts counts;
    std::uint64_t written;
    std::uint64_t unacknowledged;
  };
  const Case cases[] = {
      {"nothing sent yet", {0, 0, 0}, 1000, 1000},
      {"all sent, none acknowledged", {1000, 0, 1000}, 1000, 1000},
      {"part sent, part acknowledged", {600, 0, 200}, 1000, 600},
      {"all acknowledged", {1000, 0, 0}, 1000, 0},
      {"retransmitted, the tail still unsent", {1000, 100, 0}, 1000, 100},
      {"retransmitted, the tail in flight", {1100, 100, 100}, 1000, 100},
      {"retransmitted, all acknowledged", {1100, 100, 0}, 1000, 0},
      {"counts past what was written", {1200, 0, 0}, 1000, 0},
      {"more retransmitted than counted", {50, 80, 0}, 100, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(unacknowledgedOf(c.counts, c.written), c.unacknowledged) << c.what;
}

TEST(NetworkPrinter, ModesTable) {
  enum class Got {
    requests,               // the status requests and nothing else
    dataAndMarker,          // status requests, the data, one completion request
    dataMarkerAndRequests,  // the same, then more status requests
    anything,
  };
  struct Case {
    const char* name;
    EscposPrinter::Options printer;
    std::chrono::milliseconds wait;
    Readiness state;
    std::string_view stateReason;
    Outcome outcome;
    std::string stateOfPrint;
    bool sent;
    Got got;
    bool printsSlip;
  };
  auto with = [](Mode m, std::chrono::milliseconds printTime = 0ms, bool processIds = true) {
    EscposPrinter::Options o;
    o.mode = m;
    o.printTime = printTime;
    o.processIds = processIds;
    return o;
  };
  const Case cases[] = {
      {"ready", with(Mode::ready), 2s, Readiness::ready, "", Outcome::printed, "", true, Got::dataAndMarker, true},
      {"ready, a slow print", with(Mode::ready, 1200ms), 3s, Readiness::ready, "", Outcome::printed, "", true,
       Got::dataMarkerAndRequests, true},
      // Where the system shows no send queue (Wine), a GS r answer cannot be
      // told from a stray one: the process id alone tells there.
      {"no GS ( H, only GS r 1", with(Mode::ready, 0ms, false), 2s, Readiness::ready, "",
       !sendQueueShown() ? Outcome::unknown : Outcome::printed,
       !sendQueueShown() ? "the printer did not confirm within 2 s" : "", true,
       !sendQueueShown() ? Got::dataMarkerAndRequests : Got::dataAndMarker, true},
      {"paper near end", with(Mode::nearEnd), 2s, Readiness::ready, reasons::paperNearEnd, Outcome::printed,
       std::string(reasons::paperNearEnd), true, Got::dataAndMarker, true},
      {"out of paper", with(Mode::outOfPaper), 2s, Readiness::notReady, reasons::paperOut, Outcome::failed,
       std::string(reasons::paperOut), false, Got::requests, false},
      {"cover open", with(Mode::coverOpen), 2s, Readiness::notReady, reasons::coverOpen, Outcome::failed,
       std::string(reasons::coverOpen), false, Got::requests, false},
      {"a clone that never answers", with(Mode::silent), 400ms, Readiness::unknown, silent, Outcome::unknown,
       "the printer did not confirm within 0.4 s", true, Got::dataAndMarker, true},
      {"unasked status back and XON/XOFF", with(Mode::chatty, 700ms), 2s, Readiness::ready, "", Outcome::printed, "",
       true, Got::dataMarkerAndRequests, true},
      {"a flood of bytes", with(Mode::flood), 2s, Readiness::unknown, noise, Outcome::unknown, std::string(noise), true,
       Got::anything, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EscposPrinter printer(c.printer);
    ASSERT_TRUE(printer.listening());

    auto t0 = Clock::now();
    PrinterStatus s = tcpStatus(printer.ip(), printer.port());
    EXPECT_LT(Clock::now() - t0, 2500ms);
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.reason, c.stateReason);

    t0 = Clock::now();
    PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, c.wait);
    EXPECT_LT(Clock::now() - t0, 1500ms + c.wait + 1s);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(c.outcome));
    EXPECT_EQ(r.reason, c.stateOfPrint);
    EXPECT_EQ(r.sent, c.sent);

    auto received = printer.received(2);
    auto printed = printer.printed(2);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_EQ(printed.size(), 2u);
    // A printer that does not answer is asked its first status only.
    const std::string asked = c.printer.mode == Mode::silent ? escpos::statusRequest(1) : round;
    if (c.printer.mode != Mode::flood) {
      EXPECT_EQ(received[0], asked);
    }
    EXPECT_EQ(printed[0], "");
    std::string_view got = received[1];
    const std::string ahead = asked + slip;
    switch (c.got) {
      case Got::requests: EXPECT_EQ(got, asked); break;
      case Got::dataAndMarker:
        EXPECT_EQ(got.substr(0, ahead.size()), ahead);
        EXPECT_TRUE(completionRequest(got.substr(ahead.size()))) << testing::PrintToString(std::string(got));
        break;
      case Got::dataMarkerAndRequests:
        EXPECT_EQ(got.substr(0, ahead.size()), ahead);
        EXPECT_TRUE(got.size() > ahead.size() + 14 && completionRequest(got.substr(ahead.size(), 14)) &&
                    statusRounds(got.substr(ahead.size() + 14)))
            << testing::PrintToString(std::string(got));
        break;
      case Got::anything: break;
    }
    if (c.got != Got::anything) {
      EXPECT_EQ(printed[1], c.printsSlip ? slip : "");
    }
  }
}

// What a printer sends back that is not the answer to our own question: a
// late status answer, the tail of an earlier job, the answer to a query in
// the slip, the answers to DLE EOT inside image bytes. None of them makes a
// slip "printed" that did not come out.
TEST(NetworkPrinter, RepliesTable) {
  using S = std::string;
  const std::string query = "Kasse 1\n" + S("\x1d\x72\x01", 3) + "Summe 12,50\n";  // GS r 1 in the slip
  // GS v 0, 4 x 2 bytes of image holding DLE EOT 1 and 4 by chance.
  const std::string logo = S("\x1d\x76\x30\x00\x04\x00\x02\x00\xff\x10\x04\x01\x10\x04\x04\x00", 16) + slip;
  const std::string logoPrinted = S("\x1d\x76\x30\x00\x04\x00\x02\x00\xff\x00", 10) + slip;
  struct Case {
    const char* name;
    EscposPrinter::Options printer;
    std::string data;
    std::chrono::milliseconds wait;
    Outcome outcome;
    std::string reason;
    bool sent;
    std::string printed;
  };
  auto with = [](Mode m, std::size_t paper, bool processIds) {
    EscposPrinter::Options o;
    o.mode = m;
    o.paper = paper;
    o.processIds = processIds;
    return o;
  };
  auto late = with(Mode::outOfPaper, std::string::npos, true);
  late.statusDelay = 2s;
  auto tail = with(Mode::ready, 10, false);
  tail.earlierJob = true;
  auto tailWithIds = with(Mode::ready, std::string::npos, true);
  tailWithIds.earlierJob = true;
  auto stray = with(Mode::ready, std::string::npos, true);
  stray.printTime = 1500ms;
  stray.strayReply = S("\x5f", 1) + "TM-T88V" + S("\x00", 1);  // its 'V' reads as cover open
  // It wakes after the check before the slip, and answers the check's
  // request while the large slip is still being written, XON after XON.
  auto deaf = with(Mode::outOfPaper, std::string::npos, true);
  deaf.statusDelay = 2s;
  deaf.deafUntilAwake = true;
  deaf.flowControl = true;                                       // more bytes wait when the write ends
  const std::string large = std::string(256 << 10, 'x') + slip;  // far more than its 4 KB window
  const std::string waitsForPaper = "out of paper: the slip waits in the printer and prints when paper is loaded";
  // Another job's GS r answer (or GS I, ESC v) as the slip begins, while
  // most of it still waits in a slow printer's window; then paper ends.
  auto strayWithIds = with(Mode::ready, 10, true);
  strayWithIds.readRate = 512;
  strayWithIds.strayOnData = S("\x00", 1);
  auto strayWithoutIds = strayWithIds;
  strayWithoutIds.processIds = false;
  const std::string slowSlip = std::string(8 << 10, 'x') + slip;
  const Case cases[] = {
      {"a stray GS r answer while a slow slip goes out", strayWithIds, slowSlip, 8s, Outcome::failed, waitsForPaper,
       true, slowSlip.substr(0, 10)},
      {"the same on a printer without GS ( H", strayWithoutIds, slowSlip, 8s, Outcome::failed, waitsForPaper, true,
       slowSlip.substr(0, 10)},
      {"a status answer later than the check before the slip", late, slip, 8s, Outcome::failed, waitsForPaper, true,
       ""},
      {"the same, answered while the slip is being written", deaf, large, 8s, Outcome::failed, waitsForPaper, true, ""},
      {"the tail of an earlier job, then paper end", tail, slip, 8s, Outcome::failed, waitsForPaper, true,
       slip.substr(0, 10)},
      {"the tail of an earlier job, then our own id", tailWithIds, slip, 8s, Outcome::printed, "", true, slip},
      {"another reply while a status request is open", stray, slip, 8s, Outcome::printed, "", true, slip},
      {"a query in the slip answered before a paper end", with(Mode::ready, 12, true), query, 1s, Outcome::unknown,
       "the printer did not confirm within 1 s", true, "Kasse 1\nSumm"},
      {"the same on a printer without GS ( H", with(Mode::ready, 12, false), query, 1s, Outcome::unknown,
       "the printer did not confirm within 1 s", true, "Kasse 1\nSumm"},
      {"a query in the slip of a ready printer", with(Mode::ready, std::string::npos, true), query, 8s,
       Outcome::printed, "", true, "Kasse 1\nSumme 12,50\n"},
      {"raster bytes answered in real time", with(Mode::ready, std::string::npos, true), logo, 8s, Outcome::printed, "",
       true, logoPrinted},
      {"the same, paper ends in the slip", with(Mode::ready, 12, true), logo, 1500ms, Outcome::unknown,
       "the printer did not confirm within 1.5 s", true, logoPrinted.substr(0, 12)},
      {"the same on a printer without GS ( H", with(Mode::ready, std::string::npos, false), logo, 1500ms,
       Outcome::unknown, "the printer did not confirm within 1.5 s", true, logoPrinted},
      // Nothing more can be learned: the connection is not held for the wait.
      {"a clone that never answers", with(Mode::silent, std::string::npos, true), slip, 20s, Outcome::unknown,
       "the printer answers nothing: the slip was sent, whether it printed cannot be known", true, slip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EscposPrinter printer(c.printer);
    ASSERT_TRUE(printer.listening());
    PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), c.data, c.wait);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(c.outcome));
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.sent, c.sent);
    auto printed = printer.printed(1);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], c.printed);
  }
}

// A slip may ask for process ids itself, as many as it likes; the printer
// answers them as it reaches them, before a paper end stops it. Our id is
// none of theirs.
TEST(NetworkPrinter, SlipsAskingForIdsDoNotAnswerOurs) {
  std::string ids;
  for (std::uint32_t n = 0; n < 9300; ++n) {  // their answers stay under the 64 KiB read
    escpos::ProcessId id = escpos::processId(n);
    ids += std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + std::string(id.data(), 4);
  }
  EscposPrinter::Options o;
  o.paper = 5;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), ids + slip, 1s);
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::unknown));
  EXPECT_EQ(r.reason, "the printer did not confirm within 1 s");
  EXPECT_EQ(printer.printed(1).at(0), slip.substr(0, 5));

  // A slip asking for all of them leaves none: sent, and no more is known.
  std::string all = ids;
  for (std::uint32_t n = 9300; n < 10000; ++n) {
    escpos::ProcessId id = escpos::processId(n);
    all += std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + std::string(id.data(), 4);
  }
  EscposPrinter ready;
  ASSERT_TRUE(ready.listening());
  r = sendTCPConfirmed(ready.ip(), ready.port(), all + slip, 1s);
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::unknown));
  EXPECT_EQ(r.reason, "the slip asks the printer for every process id itself: whether it printed cannot be known");
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(ready.printed(1).at(0), slip);
}

// A slip asking for NV user memory records gets back what a page stored
// there, which may be process ids: even ours then tells nothing.
TEST(NetworkPrinter, StoredDataSentBackConfirmsNothing) {
  EscposPrinter printer;
  ASSERT_TRUE(printer.listening());
  const std::string record("\x1d\x28\x43\x05\x00\x32\x00\x41\x42", 9);  // GS ( C fn 2
  PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip + record, 2s);
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::unknown));
  EXPECT_EQ(r.reason, "the slip asks the printer to send back data stored in it: whether it printed cannot be known");
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(printer.received(1).at(0), round + slip + record);
}

// Process ids are drawn for each print, not counted: helpers of other
// computers started alike would count the same ids to the same printer.
TEST(NetworkPrinter, ProcessIdsAreNotCounted) {
  EscposPrinter printer;
  ASSERT_TRUE(printer.listening());
  std::vector<int> ids;
  for (int i = 0; i < 4; ++i) {
    PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 5s);
    EXPECT_EQ(r.outcome, Outcome::printed);
    std::string got = printer.received(std::size_t(i) + 1).at(std::size_t(i));
    const std::string ahead = round + slip;
    ASSERT_TRUE(got.size() >= ahead.size() + 14 && completionRequest(got.substr(ahead.size(), 14)));
    ids.push_back(std::stoi(got.substr(ahead.size() + 7, 4)));
  }
  // Four ids in a row by chance: one time in 10^12.
  bool counted = true;
  for (std::size_t i = 1; i < ids.size(); ++i) counted = counted && ids[i] == (ids[i - 1] + 1) % 10000;
  EXPECT_FALSE(counted) << testing::PrintToString(ids);
}

// A printer that answered our process id once knows GS ( H: a GS r answer
// from it never says printed, even one that comes after the whole slip.
TEST(NetworkPrinter, AGsRAnswerNeverTellsForAPrinterThatAnswersProcessIds) {
  EscposPrinter::Options o;
  o.paper = slip.size() + 10;
  o.strayOnData = std::string("\x00", 1);
  o.strayFrom = 1;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 8s);
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::printed));
  r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 8s);
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::failed));
  EXPECT_EQ(r.reason, "out of paper: the slip waits in the printer and prints when paper is loaded");
  EXPECT_TRUE(r.sent);
  auto printed = printer.printed(2);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1], slip.substr(0, 10));
}

// A device that sends back every byte it gets: our request coming back
// reads as no answer and no status back block, and the slip's own bytes
// echoed complete nothing.
TEST(NetworkPrinter, AnEchoingDeviceAnswersNothingUsable) {
  EscposPrinter::Options o;
  o.mode = Mode::echo;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  PrinterStatus s = tcpStatus(printer.ip(), printer.port());
  EXPECT_EQ(s.state, Readiness::unknown);
  EXPECT_EQ(s.reason, "the printer sends back what it is sent");
  for (const std::string& data : {std::string("  TABLE 12\n2x Soup\n"), std::string("Hello kitchen\n"), slip}) {
    SCOPED_TRACE(data);
    PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), data, 3s);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::unknown));
    EXPECT_EQ(r.reason,
              "the printer sends back what it is sent: the slip was sent, whether it printed cannot be known");
    EXPECT_TRUE(r.sent);
  }
}

// A device of this test's own, written from the command reference rather
// than the stand-in: it reads what comes, one connection at a time, and
// answers what it is told to, as soon as the bytes arrive.
class ScriptedDevice {
 public:
  struct Behaviour {
    bool status = true;          // DLE EOT n: a ready printer's 0x12
    int statusTwice = 0;         // DLE EOT of this n answered twice
    bool processIds = true;      // GS ( H fn 48: 37 22 d1..d4 00
    bool gsR = true;             // GS r 1: 0x00
    bool echoPrintable = false;  // sends back every byte 0x20..0x7e it gets
  };
  explicit ScriptedDevice(Behaviour b) : b_(b), ip_(test::privateLoopback()) {
    namespace asio = boost::asio;
    boost::system::error_code e;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(ip_, e), 9100);
    if (!e) acceptor_.open(ep.protocol(), e);
    if (!e) acceptor_.bind(ep, e);
    if (!e) acceptor_.listen(4, e);
    listening_ = !e;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDevice() {
    stop_ = true;
    boost::system::error_code e;
    acceptor_.close(e);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  const std::string& ip() const { return ip_; }

 private:
  void serve() {
    namespace asio = boost::asio;
    boost::system::error_code e;
    acceptor_.non_blocking(true, e);
    while (!stop_) {
      asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, e);
      if (e) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      s.non_blocking(false, e);
      std::string all;
      std::size_t at = 0;
      std::array<char, 4096> buffer{};
      for (;;) {
        std::size_t n = s.read_some(asio::buffer(buffer), e);
        if (e || stop_) break;
        all.append(buffer.data(), n);
        std::string reply;
        if (b_.echoPrintable)
          for (std::size_t i = all.size() - n; i < all.size(); ++i)
            if (all[i] >= 0x20 && all[i] <= 0x7e) reply += all[i];
        at = answer(all, at, reply);
        if (!reply.empty()) asio::write(s, asio::buffer(reply), e);
        if (e) break;
      }
    }
  }
  // Answers the whole commands from `at` on; where the next one begins.
  std::size_t answer(const std::string& all, std::size_t at, std::string& reply) const {
    const std::string_view dleEot("\x10\x04", 2), gsH("\x1d\x28\x48\x06\x00\x30\x30", 7), gsR("\x1d\x72\x01", 3);
    while (at < all.size()) {
      std::string_view rest(all.data() + at, all.size() - at);
      if (rest.substr(0, 2) == dleEot) {
        if (rest.size() < 3) return at;
        if (b_.status) reply += std::string(rest[2] == char(b_.statusTwice) ? 2 : 1, '\x12');
        at += 3;
      } else if (rest.substr(0, 7) == gsH) {
        if (rest.size() < 11) return at;
        if (b_.processIds) reply += "\x37\x22" + std::string(rest.substr(7, 4)) + std::string(1, '\0');
        at += 11;
      } else if (rest.substr(0, 3) == gsR) {
        if (b_.gsR) reply += std::string(1, '\0');
        at += 3;
      } else if (gsH.substr(0, rest.size()) == rest || gsR.substr(0, rest.size()) == rest ||
                 dleEot.substr(0, rest.size()) == rest) {
        return at;  // a command cut short: the rest comes
      } else {
        ++at;
      }
    }
    return at;
  }

  Behaviour b_;
  std::string ip_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Devices that answer in ways of their own: printed only ever on our own
// answer.
TEST(NetworkPrinter, DevicesOfTheirOwnTable) {
  using B = ScriptedDevice::Behaviour;
  struct Case {
    const char* what;
    B behaviour;
    std::string data;
    Outcome outcome;
  };
  const std::string apples = "apples 3\n\x1b\x64\x03\x1d\x56\x00";
  const Case cases[] = {
      {"a ready printer", B{}, slip, Outcome::printed},
      // Where the send queue cannot be seen, a GS r answer never tells.
      {"one without GS ( H", B{true, 0, false, true, false}, slip,
       sendQueueShown() ? Outcome::printed : Outcome::unknown},
      {"DLE EOT 2 answered twice", B{true, 2, true, true, false}, slip, Outcome::printed},
      // The text of the slip comes back, not the commands: its first
      // letter has the form of a GS r answer ('K': paper out, 'a': none).
      {"sends back the printable bytes", B{false, 0, false, false, true}, slip, Outcome::unknown},
      {"sends back the printable bytes of a slip", B{false, 0, false, false, true}, apples, Outcome::unknown},
      {"sends back the printable bytes, answers GS r", B{false, 0, false, true, true}, apples, Outcome::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice device(c.behaviour);
    ASSERT_TRUE(device.listening());
    PrintResult r = sendTCPConfirmed(device.ip(), 9100, c.data, 5s);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(c.outcome)) << r.reason;
    EXPECT_TRUE(r.sent);
  }
}

// A printer that answers each status request twice: the copies land on the
// requests that follow, where a drawer bit reads as an open cover. Such a
// round decides nothing; our process id still tells.
TEST(NetworkPrinter, DoubleAnswersDecideNothing) {
  EscposPrinter::Options o;
  o.doubleAnswers = true;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  PrinterStatus s = tcpStatus(printer.ip(), printer.port());
  EXPECT_EQ(s.state, Readiness::unknown);
  EXPECT_EQ(s.reason, "the printer sends status answers nobody asked for");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 8s);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::printed));
    EXPECT_EQ(r.reason, "");
    EXPECT_TRUE(r.sent);
  }
  auto printed = printer.printed(4);
  ASSERT_EQ(printed.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(printed[i], slip);
}

// A slow printer (a small window, read a little at a time) that sends
// status back while it takes a slip several times its window: the slip
// reaches it whole before the print is said to be done.
TEST(NetworkPrinter, ASlowPrinterGetsTheWholeSlip) {
  std::string large(160 << 10, '\0');  // some seconds at its pace
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char('a' + (i * 7) % 26);
  large += slip;
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "plain");
    EscposPrinter::Options o;
    o.readRate = 512;
    o.statusBackEvery = 100ms;
    EscposPrinter printer(o);
    ASSERT_TRUE(printer.listening());
    if (confirmed) {
      PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), large, 20s);
      EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::printed));
    } else {
      EXPECT_EQ(sendTCP(printer.ip(), printer.port(), large), std::nullopt);
    }
    auto printed = printer.printed(1, 60s);
    ASSERT_FALSE(printed.empty());
    EXPECT_TRUE(printed.back() == large) << printed.back().size() << " of " << large.size() << " bytes";
  }
}

// A printer that keeps its side open once ours has ended: every reply goes
// without waiting for it, and its connections end later, a bounded number
// at a time.
TEST(NetworkPrinter, RepliesDoNotWaitForAPrinterToClose) {
  EscposPrinter::Options o;
  o.keepsOpen = true;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  EXPECT_EQ(sendTCP(printer.ip(), printer.port(), slip), std::nullopt);
  EXPECT_GE(tcpConnectionsEnding(), 1u);
  PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 5s);
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::printed));
  EXPECT_GE(tcpConnectionsEnding(), 2u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(tcpStatus(printer.ip(), printer.port()).state, Readiness::ready);
  EXPECT_LE(tcpConnectionsEnding(), 64u);
  auto printed = printer.printed(2);
  ASSERT_GE(printed.size(), 2u);
  EXPECT_EQ(printed[0], slip);
  EXPECT_EQ(printed[1], slip);
}

// A printer of this test's own: a small receive window that it empties a
// little every second, for 70 s at most, then reads no more. Each read lets
// a few more bytes be acknowledged, never 10 s apart.
class TricklingPrinter {
 public:
  TricklingPrinter() : ip_(test::privateLoopback()) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    boost::system::error_code e;
    tcp::endpoint ep(asio::ip::make_address(ip_, e), 9100);
    if (!e) acceptor_.open(ep.protocol(), e);
    if (!e) acceptor_.set_option(tcp::socket::receive_buffer_size(4096), e);
    if (!e) acceptor_.bind(ep, e);
    if (!e) acceptor_.listen(1, e);
    listening_ = !e;
    if (!listening_) return;
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      s.non_blocking(true, ec);
      std::array<char, 2048> buffer{};
      const auto until = Clock::now() + 300s;
      while (!stop_ && Clock::now() < until) {
        received_ += s.read_some(boost::asio::buffer(buffer), ec);
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
      while (!stop_) std::this_thread::sleep_for(100ms);
    });
  }
  ~TricklingPrinter() {
    stop_ = true;
    boost::system::error_code e;
    acceptor_.close(e);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listening_; }
  const std::string& ip() const { return ip_; }
  std::size_t received() const { return received_; }

 private:
  std::string ip_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A printer that takes a slip a little at a time, every second, keeps a
// print no longer than the hand-over's 30 s after the write: then the print
// fails as a write that stopped, part of the slip perhaps printed.
TEST(NetworkPrinter, APrinterTakingALittleAtATimeHoldsThePrintBoundedly) {
  if (!sendQueueShown()) GTEST_SKIP() << "this system does not show the send queue";
  TricklingPrinter printer;
  ASSERT_TRUE(printer.listening());
  // Over a minute at its pace (2 KiB a second), far slower than the pace a
  // slip of this size is given; written at once.
  const std::string large(128 << 10, 'x');
  const auto t0 = Clock::now();
  PrintResult r = sendTCPPlain(printer.ip(), 9100, large);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(outcomeName(r.outcome), outcomeName(Outcome::failed));
  EXPECT_NE(r.reason.find(": i/o timeout"), std::string::npos) << r.reason;
  EXPECT_TRUE(r.sent);
  EXPECT_GE(took, 30s + 16s);  // the slip's own time: 30 s and 16 s for its 128 KiB
  // Given up on while the printer was still taking bytes, never a byte a
  // second at a time for as long as it likes.
  EXPECT_LT(printer.received(), large.size());
}

TEST(NetworkPrinter, PlainPrintingSendsThePageBytesOnly) {
  // Even to a printer that talks unasked: nothing is asked, nothing added.
  for (Mode m : {Mode::ready, Mode::chatty}) {
    EscposPrinter::Options o;
    o.mode = m;
    EscposPrinter printer(o);
    ASSERT_TRUE(printer.listening());
    EXPECT_EQ(sendTCP(printer.ip(), printer.port(), slip), std::nullopt);
    EXPECT_EQ(printer.received(1).at(0), slip);
    EXPECT_EQ(printer.printed(1).at(0), slip);
  }
}

TEST(NetworkPrinter, PaperEndsDuringTheSlip) {
  EscposPrinter::Options o;
  o.paper = 10;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  auto t0 = Clock::now();
  PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 20s);
  EXPECT_LT(Clock::now() - t0, 10s);  // told by a status round, not by the wait
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.reason, "out of paper: the slip waits in the printer and prints when paper is loaded");
  EXPECT_TRUE(r.sent);
  EXPECT_EQ(printer.printed(1).at(0), slip.substr(0, 10));

  // The next slip finds it not ready and is not sent.
  r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 5s);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.reason, reasons::paperOut);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(printer.received(2).at(1), round);
}

TEST(NetworkPrinter, ConfirmationIsAwaitedForTheWaitOnly) {
  EscposPrinter::Options o;
  o.printTime = 30s;
  EscposPrinter printer(o);
  ASSERT_TRUE(printer.listening());
  auto t0 = Clock::now();
  PrintResult r = sendTCPConfirmed(printer.ip(), printer.port(), slip, 600ms);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 15s);  // not the print's 30 s
  EXPECT_EQ(r.outcome, Outcome::unknown);
  EXPECT_EQ(r.reason, "the printer did not confirm within 0.6 s");
  EXPECT_TRUE(r.sent);
}

TEST(NetworkPrinter, AddressesAndPortsAsPlainPrinting) {
  for (auto [ip, port] : {std::pair<std::string, std::int64_t>{"203.0.113.5", 9100},
                          {"printer.local", 9100},
                          {"127.0.0.1", 9099},
                          {"127.0.0.1", 9110},
                          {"127.0.0.1", -1}}) {
    Error plain = sendTCP(ip, port, "x");
    ASSERT_TRUE(plain);
    PrinterStatus s = tcpStatus(ip, port);
    EXPECT_EQ(s.error, plain);
    PrintResult r = sendTCPConfirmed(ip, port, "x", 1s);
    EXPECT_EQ(r.outcome, Outcome::failed);
    EXPECT_EQ(r.reason, *plain);
    EXPECT_FALSE(r.sent);
  }
}

TEST(NetworkPrinter, NothingListensNotReady) {
  std::string ip = test::privateLoopback();
  PrinterStatus s = tcpStatus(ip, 9104);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.state, Readiness::notReady);
  EXPECT_EQ(s.reason, "could not reach the printer at " + ip + ":9104");
  PrintResult r = sendTCPConfirmed(ip, 9104, "x", 1s);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.reason, "could not reach the printer at " + ip + ":9104");
  EXPECT_FALSE(r.sent);
}

TEST(NetworkPrinter, PrinterThatNeverReadsFailsLikePlainPrinting) {
  test::PrintSink sink(9100, false);
  ASSERT_TRUE(sink.listening());
  std::string data(64 << 20, 'x');  // far more than the socket buffers hold
  auto t0 = Clock::now();
  PrintResult r = sendTCPConfirmed(sink.ip(), 9100, data, 1s);
  EXPECT_LT(Clock::now() - t0, 14s);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.reason.rfind("write tcp ", 0), 0u) << r.reason;
  EXPECT_NE(r.reason.find(": i/o timeout"), std::string::npos) << r.reason;
  EXPECT_TRUE(r.sent);
}

// The gate of a network print: asked once connected and, for a confirmed
// print, once the printer was found ready, right before the slip's first
// byte. Refused, not a byte of the slip goes out and the print says nothing
// was sent; a printer that cannot be reached or is not ready never gets as
// far.
TEST(NetworkPrinter, TheSendGateComesRightBeforeTheSlip) {
  struct Case {
    const char* what;
    bool confirm;
    std::optional<Mode> mode;  // nothing listens without one
    bool allow;
    bool asked;
    Outcome outcome;
    bool sent;
  };
  const Case cases[] = {
      {"confirmed, ready, let go", true, Mode::ready, true, true, Outcome::printed, true},
      {"confirmed, ready, refused", true, Mode::ready, false, true, Outcome::failed, false},
      {"confirmed, out of paper", true, Mode::outOfPaper, true, false, Outcome::failed, false},
      {"confirmed, nothing listens", true, std::nullopt, true, false, Outcome::failed, false},
      {"plain, let go", false, Mode::ready, true, true, Outcome::sent, true},
      {"plain, refused", false, Mode::ready, false, true, Outcome::failed, false},
      {"plain, nothing listens", false, std::nullopt, true, false, Outcome::failed, false},
  };
  const std::string gated = "gate test slip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<EscposPrinter> printer;
    if (c.mode) {
      EscposPrinter::Options o;
      o.mode = *c.mode;
      printer.emplace(o);
      ASSERT_TRUE(printer->listening());
    }
    const std::string ip = printer ? printer->ip() : test::privateLoopback();
    const std::int64_t port = printer ? printer->port() : 9104;
    int asked = 0;
    SendGate gate = [&] {
      ++asked;
      return c.allow;
    };
    PrintResult r = c.confirm ? sendTCPConfirmed(ip, port, gated, 2s, gate) : sendTCPPlain(ip, port, gated, gate);
    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    EXPECT_EQ(r.sent, c.sent) << r.reason;
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    if (!printer) continue;
    bool gotSlip = false;
    for (const std::string& bytes : printer->received(1, 10s))
      gotSlip = gotSlip || bytes.find(gated) != std::string::npos;
    EXPECT_EQ(gotSlip, c.sent);
  }
}

}  // namespace
}  // namespace kc
