#include "escpos.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kc::escpos {
namespace {

using Answers = std::array<int, 4>;  // -1: no answer
constexpr int none = -1;

StatusAnswers answersOf(const Answers& a) {
  StatusAnswers s{};
  for (std::size_t i = 0; i < 4; ++i)
    if (a[i] != none) s[i] = std::uint8_t(a[i]);
  return s;
}

// What happens on a connection, in order: requests going out, bytes coming in.
struct Step {
  int ask = 0;  // 1..4: DLE EOT n; completion...: the marker; handover: the printer has it all
  std::string bytes;
};
// completionAfterAsking: the slip asks the printer things; completionKnown:
// to a printer that answered a process id before.
constexpr int completion = 8, completionAfterAsking = 9, completionKnown = 10, handover = 11;
Step Q(int n) { return {n, {}}; }
Step B(std::string bytes) { return {0, std::move(bytes)}; }
const Step C{completion, {}};
const Step CA{completionAfterAsking, {}};
const Step CK{completionKnown, {}};
const Step H{handover, {}};

TEST(EscposReplies, Table) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Answers answers;
    bool pending, doubtful;
    bool completed;
    int paperSensors;  // GS r 1's answer that completed it, or none
    bool noise;
  };
  using S = std::string;
  const Case cases[] = {
      {"a ready printer's round, one request at a time",
       {Q(1), B("\x16"), Q(2), B("\x12"), Q(3), B("\x12"), Q(4), B("\x12")},
       {0x16, 0x12, 0x12, 0x12},
       false,
       false,
       false,
       none,
       false},
      {"a request still open", {Q(1), B("\x1a"), Q(2)}, {0x1a, none, none, none}, true, false, false, none, false},
      {"answers nobody asked for", {B(S("\x12\x16", 2))}, {none, none, none, none}, false, true, false, none, true},
      // Raster bytes answered in real time: one answer is ours, which one is not known.
      {"more answers than requests open",
       {Q(1), B(S("\x1e\x12\x12\x12", 4))},
       {0x1e, none, none, none},
       false,
       true,
       false,
       none,
       true},
      {"an unasked answer between requests",
       {Q(1), B("\x16"), B("\x12"), Q(2), B("\x12")},
       {0x16, 0x12, none, none},
       false,
       true,
       false,
       none,
       true},
      // Another reply's bytes (GS I's "TM-T88V" block, an earlier job's)
      // while a request is open: its 'V' has the form of a status answer,
      // cover open, and cannot be told from the answer.
      {"another reply's bytes while a request is open",
       {Q(2), B(S("\x5f"
                  "TM-T88V\x00",
                  9))},
       {none, 0x56, none, none},
       false,
       true,
       false,
       none,
       true},
      {"other bytes are skipped",
       {Q(1), B(S("\xff\x16\x80", 3)), Q(2), B(S("\x41\x12", 2))},
       {0x16, 0x12, none, none},
       false,
       true,
       false,
       none,
       true},
      // The block's last three bytes would read as GS r 1 answers, paper end among them.
      {"automatic status back around and between answers",
       {C, Q(1), B(S("\x14\x00\x00\x0f\x16", 5)), Q(2), B(S("\x12\x30\x00\x00\x00", 5))},
       {0x16, 0x12, none, none},
       false,
       false,
       false,
       none,
       false},
      {"automatic status back split over reads",
       {C, Q(1), B("\x14"), B(S("\x00\x00", 2)), B(S("\x0f\x16", 2))},
       {0x16, none, none, none},
       false,
       false,
       false,
       none,
       false},
      {"automatic status back cut short by an answer",
       {Q(1), B(S("\x14\x00\x16", 3))},
       {0x16, none, none, none},
       false,
       true,
       false,
       none,
       true},
      {"XON and XOFF around an answer",
       {C, Q(4), B(S("\x13\x1e\x11", 3))},
       {none, none, none, 0x1e},
       false,
       false,
       false,
       none,
       false},
      {"our process id",
       {C, B(S("\x37\x22"
               "2202\x00",
               7))},
       {none, none, none, none},
       false,
       false,
       true,
       none,
       false},
      // Its digits read as a status answer and a status back header, its
      // framing bytes as GS r 1 answers: none of them counts as such.
      {"our process id in pieces, during a round",
       {C, Q(1), B("\x16\x37"), Q(2), B("\x22\x32"), B(S("\x32\x30\x32\x00\x12", 5))},
       {0x16, 0x12, none, none},
       false,
       false,
       true,
       none,
       false},
      {"our process id, then GS r 1's answer",
       {C, B(S("\x37\x22"
               "2202\x00\x00",
               8))},
       {none, none, none, none},
       false,
       false,
       true,
       none,
       false},
      {"another process id",
       {C, B(S("\x37\x22"
               "2201\x00",
               7))},
       {none, none, none, none},
       false,
       true,
       false,
       none,
       true},
      // The tail of an earlier job: its id, then its own GS r 1 answer.
      {"another process id, then a GS r 1 answer",
       {C, B(S("\x37\x22"
               "2201\x00\x03",
               8))},
       {none, none, none, none},
       false,
       true,
       false,
       none,
       true},
      {"another process id, then ours",
       {C, B(S("\x37\x22"
               "2201\x00\x00\x37\x22"
               "2202\x00",
               15))},
       {none, none, none, none},
       false,
       true,
       true,
       none,
       true},
      {"a process id cut short",
       {C, Q(1), B(S("\x37\x22\x32\x12", 4))},
       {0x12, none, none, none},
       false,
       true,
       false,
       none,
       true},
      {"GS r 1's answer alone", {C, H, B(S("\x00", 1))}, {none, none, none, none}, false, false, true, 0x00, false},
      {"GS r 1's answer of paper end", {C, H, B("\x0f")}, {none, none, none, none}, false, false, true, 0x0f, false},
      // A stray byte (another computer's GS r, an earlier job's GS I) while
      // the slip is still going out: not ours, and ours cannot be told then.
      {"a GS r answer before the printer had the whole slip",
       {C, B(S("\x00", 1)), H, B(S("\x00", 1))},
       {none, none, none, none},
       false,
       true,
       false,
       none,
       true},
      {"a GS r answer from a printer that answered a process id before",
       {CK, H, B(S("\x00", 1))},
       {none, none, none, none},
       false,
       true,
       false,
       none,
       true},
      {"a stray GS r answer while the slip goes out, then our process id",
       {C, B(S("\x00", 1)), H,
        B(S("\x37\x22"
            "2202\x00",
            7))},
       {none, none, none, none},
       false,
       true,
       true,
       none,
       true},
      {"GS r 1's answer after status answers",
       {Q(1), B("\x16"), C, H, B(S("\x00", 1))},
       {0x16, none, none, none},
       false,
       false,
       true,
       0x00,
       false},
      // The slip's own GS r (or GS I, ESC v...) is answered when the printer reaches it.
      {"a GS r answer after a slip that asks",
       {CA, H, B(S("\x00", 1))},
       {none, none, none, none},
       false,
       false,
       false,
       none,
       false},
      {"our process id after a slip that asks",
       {CA, H,
        B(S("\x00\x37\x22"
            "2202\x00",
            8))},
       {none, none, none, none},
       false,
       false,
       true,
       none,
       false},
      {"a GS r answer nobody asked for", {B(S("\x00", 1))}, {none, none, none, none}, false, true, false, none, true},
      {"a GS r answer after noise", {C, B(S("\xff\x00", 2))}, {none, none, none, none}, false, true, false, none, true},
  };
  const ProcessId ours{'2', '2', '0', '2'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader r;
    r.newRound();
    for (const auto& step : c.steps) {
      if (step.ask == completion || step.ask == completionAfterAsking || step.ask == completionKnown)
        r.askedCompletion(ours, step.ask == completionAfterAsking, step.ask == completionKnown);
      else if (step.ask == handover)
        r.handedOver();
      else if (step.ask)
        r.askedStatus(step.ask);
      r.take(step.bytes);
    }
    EXPECT_EQ(r.answers(), answersOf(c.answers));
    EXPECT_EQ(r.statusPending(), c.pending);
    EXPECT_EQ(r.roundDoubtful(), c.doubtful);
    EXPECT_EQ(r.completed(), c.completed);
    EXPECT_EQ(r.paperSensors(),
              c.paperSensors == none ? std::nullopt : std::optional<std::uint8_t>(std::uint8_t(c.paperSensors)));
    EXPECT_EQ(r.noise(), c.noise);
  }
}

// A device that returns what it is sent: our request coming back, whole or
// in pieces, is no status back block and no answer.
TEST(EscposReplies, OurOwnRequestComingBackIsAnEcho) {
  for (std::size_t cut : {0u, 1u, 2u}) {
    SCOPED_TRACE(cut);
    ReplyReader r;
    r.newRound();
    r.askedStatus(1);
    const std::string echo = statusRequest(1);
    r.take(echo.substr(0, cut));
    r.take(echo.substr(cut));
    EXPECT_TRUE(r.echoed());
    EXPECT_TRUE(r.roundDoubtful());
    EXPECT_FALSE(r.anyAnswer());
    // The slip's first bytes, echoed too, complete nothing.
    r.askedCompletion({'2', '2', '0', '2'}, false);
    r.handedOver();
    r.take("  TABLE 12");
    EXPECT_FALSE(r.completed());
  }
  // A status back block that begins as DLE EOT n of another n is one.
  ReplyReader r;
  r.newRound();
  r.askedStatus(2);
  r.take(std::string("\x10\x04\x01\x00", 4));
  EXPECT_FALSE(r.echoed());
  EXPECT_FALSE(r.roundDoubtful());
}

TEST(EscposReplies, RoundsFollowEachOther) {
  ReplyReader r;
  r.newRound();
  for (int n = 1; n <= 4; ++n) {
    r.askedStatus(n);
    r.take("\x12");
  }
  EXPECT_TRUE(r.roundComplete());
  r.take("\x12");  // unasked
  EXPECT_TRUE(r.roundDoubtful());
  r.newRound();
  EXPECT_EQ(r.answers(), StatusAnswers{});
  EXPECT_FALSE(r.roundDoubtful());
  EXPECT_FALSE(r.roundComplete());
  r.askedStatus(1);
  r.take("\x1a");
  EXPECT_EQ(r.answers(), answersOf({0x1a, none, none, none}));
  EXPECT_TRUE(r.anyAnswer());
}

TEST(EscposRequests, SlipsThatAskThePrinter) {
  using S = std::string;
  const std::string text("Kasse 1\nSumme 12,50\n\x1b\x64\x03\x1d\x56\x00", 26);
  // GS v 0: a raster image of 2 x 2 bytes.
  auto raster = [](const std::string& bytes) { return S("\x1d\x76\x30\x00\x02\x00\x02\x00", 8) + bytes; };
  struct Case {
    const char* name;
    std::string slip;
    bool asks;
  };
  const Case cases[] = {
      {"text, a feed and a cut", text, false},
      {"an empty slip", "", false},
      {"a raster image", raster(S("\xff\x00\x18\x3c", 4)), false},
      {"DLE EOT in image bytes", raster(S("\x10\x04\x01\xff", 4)), true},
      {"DLE EOT at the end, cut short", text + "\x10", false},
      {"DLE EOT cut short after EOT", text + "\x10\x04", true},
      {"GS r 1", "Kasse\n" + S("\x1d\x72\x01", 3) + "Summe\n", true},
      {"GS I 1", S("\x1d\x49\x01", 3) + text, true},
      {"ESC v", text + "\x1b\x76", true},
      {"GS a", S("\x1d\x61\xff", 3), true},
      {"GS ( H with another id",
       S("\x1d\x28\x48\x06\x00\x30\x30"
         "1234",
         11),
       true},
      {"a QR code printed (GS ( k fn 80, 81)",
       S("\x1d\x28\x6b\x05\x00\x31\x50\x30"
         "abc\x1d\x28\x6b\x03\x00\x31\x51\x30",
         19),
       false},
      {"a QR code's size asked (GS ( k fn 82)", S("\x1d\x28\x6b\x03\x00\x31\x52\x30", 8), true},
      {"GS ( L graphics printed (fn 50)", S("\x1d\x28\x4c\x02\x00\x30\x32", 7), false},
      {"GS ( L capacity asked (fn 48)", S("\x1d\x28\x4c\x02\x00\x30\x30", 7), true},
      {"GS 8 L capacity asked (fn 3)", S("\x1d\x38\x4c\x02\x00\x00\x00\x30\x03", 9), true},
      {"GS ( L cut short", S("\x1d\x28\x4c\x02", 4), true},
      {"an NV user memory record sent back (GS ( C fn 2)", S("\x1d\x28\x43\x05\x00\x32\x00\x41\x42", 9), true},
      {"NV user memory read (FS g 2)", S("\x1c\x67\x32\x00\x00\x00\x00\x00\x10\x00", 10), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asksForAnswers(c.slip), c.asks);
  }
}

// Stored data sent back can hold any bytes, `37 22 d1 d2 d3 d4 00` too: a
// page can store ids in the printer and ask for them in its slip.
TEST(EscposRequests, SlipsThatAskForStoredData) {
  using S = std::string;
  struct Case {
    const char* name;
    std::string slip;
    bool echoes;
  };
  const Case cases[] = {
      {"text", "Kasse 1\n", false},
      {"GS r 1 and GS ( H", S("\x1d\x72\x01\x1d\x28\x48\x06\x00\x30\x30", 10) + "1234", false},
      {"an NV user memory record sent back (GS ( C fn 2)", S("\x1d\x28\x43\x05\x00\x32\x00\x41\x42", 9), true},
      {"NV user memory read (FS g 2)", S("\x1c\x67\x32\x00\x00\x00\x00\x00\x10\x00", 10), true},
      {"NV graphics key codes (GS ( L fn 64)", S("\x1d\x28\x4c\x04\x00\x30\x40\x4b\x43", 9), true},
      {"download graphics key codes (GS 8 L fn 80)", S("\x1d\x38\x4c\x04\x00\x00\x00\x30\x50\x4b\x43", 11), true},
      {"NV graphics printed (GS ( L fn 69)", S("\x1d\x28\x4c\x06\x00\x30\x45\x20\x20\x01\x01", 11), false},
      {"GS ( L cut short", S("\x1d\x28\x4c\x02", 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echoesStoredData(c.slip), c.echoes);
  }
}

TEST(EscposStatus, Assessment) {
  struct Case {
    Answers answers;
    Readiness state;
    std::string_view reason;
  };
  const Case cases[] = {
      {{none, none, none, none}, Readiness::unknown, ""},
      {{0x12, 0x12, 0x12, 0x12}, Readiness::ready, ""},
      {{0x16, 0x12, 0x12, 0x12}, Readiness::ready, ""},  // drawer pin
      {{0x72, 0x12, 0x12, 0x12}, Readiness::ready, ""},  // waiting for recovery, feed button: not faults
      {{0x12, 0x12, 0x16, 0x12}, Readiness::ready, ""},  // "recoverable error", unsupported on some models
      {{0x12, 0x12, 0x12, 0x1e}, Readiness::ready, reasons::paperNearEnd},
      {{0x1a, 0x32, 0x12, 0x7e}, Readiness::notReady, reasons::paperOut},
      {{none, none, none, 0x72}, Readiness::notReady, reasons::paperOut},
      {{0x12, 0x32, 0x12, 0x12}, Readiness::notReady, reasons::paperOut},
      {{0x1a, 0x36, 0x12, 0x72}, Readiness::notReady, reasons::paperOut},  // and the cover open
      {{0x1a, 0x16, 0x12, 0x12}, Readiness::notReady, reasons::coverOpen},
      {{0x1a, 0x56, 0x12, 0x12}, Readiness::notReady, reasons::coverOpen},  // and an error
      {{0x1a, 0x52, 0x12, 0x12}, Readiness::notReady, reasons::printerError},
      {{0x12, 0x12, 0x1a, 0x12}, Readiness::notReady, reasons::printerError},  // autocutter
      {{0x12, 0x12, 0x32, 0x12}, Readiness::notReady, reasons::printerError},  // unrecoverable
      {{0x12, 0x12, 0x52, 0x12}, Readiness::notReady, reasons::printerError},  // head too hot
      {{0x1a, 0x12, 0x12, 0x1e}, Readiness::notReady, reasons::offline},
      {{0x1a, none, none, none}, Readiness::notReady, reasons::offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answers));
    Assessment a = assess(answersOf(c.answers));
    EXPECT_EQ(a.state, c.state);
    EXPECT_EQ(a.reason, c.reason);
  }
}

// The printer answers a GS ( H in the slip with that slip's id: ours must be
// another, or a page holding many of them makes the printer send ours.
TEST(EscposRequests, ProcessIdApartFromTheSlips) {
  auto asking = [](int from, int to) {
    std::string s;
    for (int n = from; n < to; ++n) {
      ProcessId id = processId(std::uint32_t(n));
      s += std::string("\x1d\x28\x48\x06\x00\x30\x30", 7) + std::string(id.data(), 4);
    }
    return s;
  };
  EXPECT_EQ(processIdApart("Kasse 1\n", 4321), processId(4321));
  EXPECT_NE(processIdApart(asking(4321, 4322), 4321), processId(4321));
  EXPECT_EQ(processIdApart(asking(0, 4321) + asking(4322, 10000), 77), processId(4321));
  EXPECT_EQ(processIdApart(asking(0, 10000), 77), std::nullopt);
  // Other lengths or functions: still not ours.
  EXPECT_NE(processIdApart(std::string("\x1d\x28\x48\x07\x00\x30\x31"
                                       "0077",
                                       11),
                           77),
            processId(77));
  // The free ones are drawn alike, however the taken ones lie: none is
  // much likelier than another (a page could count on it).
  const std::string most = asking(0, 9300);
  std::map<ProcessId, int> drawn;
  for (std::uint32_t r = 0; r < 1400; ++r) ++drawn[*processIdApart(most, r)];
  EXPECT_EQ(drawn.size(), 700u);
  for (const auto& [id, times] : drawn) EXPECT_EQ(times, 2) << std::string(id.data(), 4);
}

TEST(EscposRequests, Bytes) {
  EXPECT_EQ(statusRequest(1), std::string("\x10\x04\x01", 3));
  EXPECT_EQ(statusRequest(4), std::string("\x10\x04\x04", 3));
  EXPECT_EQ(processId(42), (ProcessId{'0', '0', '4', '2'}));
  EXPECT_EQ(processId(1234567), (ProcessId{'4', '5', '6', '7'}));
  EXPECT_EQ(completionRequest(processId(907)), std::string("\x1d\x28\x48\x06\x00\x30\x30"
                                                           "0907\x1d\x72\x01",
                                                           14));
}

}  // namespace
}  // namespace kc::escpos
