/*
 * Tests the network side of printing. privateIP and parseIP decide which address texts count,
 * quoteText renders text for messages, and sendTCP is driven against local listeners to pin down
 * its messages and its behaviour. sendTCP answers std::nullopt on success and an error string
 * otherwise. The tests show that it checks the address before the port, accepts ports 9100 and
 * 9109 but refuses 9099 and 9110, and delivers bytes unchanged. They also show that it closes in
 * order while the peer is still talking back, and that it gives up a stalled write after about ten
 * seconds.
 */
#include "print.h"

#include <gtest/gtest.h>

#include <utility>  // before Asio: its C++20 parts use std::exchange

#include <boost/asio.hpp>
#include <chrono>
#include <thread>

#include "address.h"
#include "support/printsink.h"
#include "text.h"

namespace kc {
namespace {

using namespace std::chrono_literals;

TEST(PrivateIP, Table) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Accepted: 10/8, 172.16 to 172.31, 192.168/16 and 127/8, also when written as IPv4-mapped IPv6
  // in any letter case. Refused: the neighbouring ranges, leading zeros, short or long dotted
  // forms, surrounding spaces, hex or single-number forms, IPv6 loopback, unique-local,
  // link-local, a zone suffix, host names and the empty text.
  const Case cases[] = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.0.1", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::ffff:192.168.1.50", true},
      {"::FFFF:c0a8:0132", true},
      {"0:0:0:0:0:ffff:10.1.2.3", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"100.64.0.1", false},
      {"169.254.1.1", false},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
      {"192.168.001.010", false},
      {"192.168.1", false},
      {"192.168.1.1.1", false},
      {"192.168.1.256", false},
      {" 192.168.1.1", false},
      {"192.168.1.1 ", false},
      {"0x7f.0.0.1", false},
      {"2130706433", false},
      {"::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"::ffff:192.168.1.50%eth0", false},
      {"::ffff:8.8.8.8", false},
      {"localhost", false},
      {"printer.local", false},
      {"", false},
      {"::ffff:192.168.01.50", false},
      {"::", false},
  };
  // Each failure is tagged with its input, so the broken row is named.
  for (const auto& c : cases) EXPECT_EQ(privateIP(c.text), c.expected) << c.text;
}

TEST(ParseIP, IPv6Forms) {
  // Groups are big-endian 16-bit values: group 1 fills bytes 0 and 1, so bytes[1] is 1, and the
  // eighth group ends in bytes[15].
  auto a = parseIP("1:2:3:4:5:6:7:8");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes[1], 1);
  EXPECT_EQ(a->bytes[15], 8);
  auto b = parseIP("fd00::1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes[0], 0xFD);
  EXPECT_EQ(b->bytes[15], 1);
  // Rejected: nine groups, two "::", a lone leading or trailing colon, a five-digit group, a
  // non-hex digit, "::" after seven or eight groups, a three-part embedded IPv4 and a bracketed
  // form.
  for (const char* bad : {"1:2:3:4:5:6:7:8:9", "1::2::3", ":1::", "1:", "12345::", "::g", "1:2:3:4:5:6:7::8:9",
                          "1:2:3:4:5:6:7:8::", "::1.2.3", "[::1]"})
    EXPECT_FALSE(parseIP(bad)) << bad;
  // "::" may stand for a single trailing group, and a dotted IPv4 tail is accepted.
  EXPECT_TRUE(parseIP("1:2:3:4:5:6:7::"));
  EXPECT_TRUE(parseIP("::ffff:1.2.3.4"));
}

TEST(Quoted, EscapesLikeMessagesShowThem) {
  EXPECT_EQ(quoteText("Kasse 1"), "\"Kasse 1\"");
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoteText("t\tn\nx\x01y\x7f"), "\"t\\tn\\nx\\x01y\\x7f\"");
  EXPECT_EQ(quoteText("Küche & Bar"), "\"Küche & Bar\"");
  EXPECT_EQ(quoteText("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(quoteText("nb\xc2\xa0sp"), "\"nb\\u00a0sp\"");
}

TEST(SendTCP, AddressIsTestedBeforePort) {
  // Port 80 here would be refused too, yet the address message comes first.
  EXPECT_EQ(sendTCP("203.0.113.5", 80, "x"), "203.0.113.5 is not a local network address");
  EXPECT_EQ(sendTCP("printer.local", 9100, "x"), "printer.local is not a local network address");
  EXPECT_EQ(sendTCP("", 9100, "x"), " is not a local network address");
}

TEST(SendTCP, PortsOutsideTheRangeShowTheirNumber) {
  // The port is 64-bit, so negative and over-65535 values reach the range check and are printed as
  // given.
  for (std::int64_t port : {9099LL, 9110LL, 0LL, -1LL, 80LL, 65536LL})
    EXPECT_EQ(sendTCP("127.0.0.1", port, "x"), "port " + std::to_string(port) + ": printers use 9100") << port;
}

TEST(SendTCP, BytesArriveUnchanged) {
  // 4 << 20 is 4194304 bytes of a spread of byte values, with NUL, ESC and 0xff forced at the
  // front.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
  big[0] = '\x00';
  big[1] = '\x1b';
  big[2] = '\xff';
  // Both ends of the accepted range, each with a single ESC, a single NUL and the large buffer,
  // and a fresh sink for every run.
  for (std::uint16_t port : {9100, 9109}) {
    for (const std::string& data : {std::string("\x1b", 1), std::string("\x00", 1), big}) {
      test::PrintSink sink(port);
      ASSERT_TRUE(sink.listening());
      EXPECT_EQ(sendTCP(sink.ip(), port, data), std::nullopt);
      auto jobs = sink.jobs(1);
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_TRUE(jobs[0] == data) << "port " << port << ", " << data.size() << " bytes, got " << jobs[0].size();
    }
  }
}

// A printer that talks while it takes a slip (status sent back, XON/XOFF),
// to a print that reads none of it. Closing over unread bytes would reset
// the connection, and a reset makes the printer drop what it has not read
// yet: the end of the slip.
TEST(SendTCP, APrinterThatTalksStillGetsTheWholeSlip) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  boost::system::error_code e;
  // Each attempt asks privateLoopback() again and stops at the first bind without error. Only the
  // last attempt's error is asserted.
  for (int attempt = 0; attempt < 20; ++attempt) {
    tcp::endpoint ep(asio::ip::make_address(test::privateLoopback()), 9100);
    acceptor.open(ep.protocol());
    acceptor.bind(ep, e);
    if (!e) break;
    acceptor.close();
  }
  ASSERT_FALSE(e) << e.message();
  acceptor.listen();
  std::size_t got = 0;
  boost::system::error_code ended;
  std::thread printer([&] {
    tcp::socket s(ioc);
    acceptor.accept(s);
    // While the main thread keeps reading, this thread writes 48 KiB of 0x11 (XON) back, so
    // sendTCP has unread incoming bytes when it closes.
    std::thread talk([&] {
      boost::system::error_code ignored;
      asio::write(s, asio::buffer(std::string(48 << 10, '\x11')), ignored);
    });
    std::vector<char> buf(64 << 10);
    // Reads until any error. read_some returns 0 along with the error, so got counts only
    // delivered data.
    for (;;) {
      got += s.read_some(asio::buffer(buf), ended);
      if (ended) break;
    }
    talk.join();
  });
  const std::string slip(4 << 20, 'x');
  EXPECT_EQ(sendTCP(acceptor.local_endpoint().address().to_string(), 9100, slip), std::nullopt);
  printer.join();
  EXPECT_EQ(got, slip.size());
  // eof means an orderly close. A reset would show as a different error and, per the note above, a
  // short count.
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
}

TEST(SendTCP, RefusedConnectionCannotReach) {
  // A loopback address where nothing listens.
  std::string ip = test::privateLoopback();
  // 9105 lies between the accepted ends, so the failure comes from the connect itself.
  EXPECT_EQ(sendTCP(ip, 9105, "x"), "could not reach the printer at " + ip + ":9105");
}

TEST(SendTCP, MappedAddressIsNoDialAddress) {
  // It passes the address test, but "::ffff:192.168.1.50:9100" is no address
  // to connect to: it fails before any connection is tried.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sendTCP("::ffff:192.168.1.50", 9100, "x"), "could not reach the printer at ::ffff:192.168.1.50:9100");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(SendTCP, PrinterThatNeverReadsHitsTheWriteDeadline) {
  // Made with false, the sink is the printer that never reads, so writes stall once the socket
  // buffers fill.
  test::PrintSink sink(9100, false);
  ASSERT_TRUE(sink.listening());
  std::string data(64 << 20, 'x');  // far more than the socket buffers hold
  auto t0 = std::chrono::steady_clock::now();
  Error e = sendTCP(sink.ip(), 9100, data);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("i/o timeout"), std::string::npos) << *e;
  EXPECT_EQ(e->rfind("write tcp ", 0), 0u) << *e;
  // The window from 9.5 s to 13 s brackets a write deadline of about ten seconds.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 13s);
  // Exactly one accept: sendTCP does not reconnect after the timeout.
  EXPECT_EQ(sink.accepted(), 1);
}

}  // namespace
}  // namespace kc
