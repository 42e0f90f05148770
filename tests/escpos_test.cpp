#include "escpos.h"

#include <gtest/gtest.h>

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

TEST(EscposReplies, Table) {
  struct Case {
    const char* name;
    bool askStatus, askCompletion;
    std::vector<std::string> reads;  // as they arrive
    Answers answers;
    bool completed;
    int paperSensors;  // GS r 1's answer that completed it, or none
    bool noise;
  };
  using S = std::string;
  const Case cases[] = {
      {"a ready printer's round",
       true,
       false,
       {S("\x16\x12\x12\x12", 4)},
       {0x16, 0x12, 0x12, 0x12},
       false,
       none,
       false},
      {"one byte a read",
       true,
       false,
       {S("\x16"), S("\x32"), S("\x12"), S("\x7e")},
       {0x16, 0x32, 0x12, 0x7e},
       false,
       none,
       false},
      {"part of a round", true, false, {S("\x1a\x36", 2)}, {0x1a, 0x36, none, none}, false, none, false},
      {"answers nobody asked for", false, false, {S("\x12\x16", 2)}, {none, none, none, none}, false, none, true},
      {"more answers than asked",
       true,
       false,
       {S("\x12\x12\x12\x12\x12")},
       {0x12, 0x12, 0x12, 0x12},
       false,
       none,
       true},
      {"other bytes are skipped",
       true,
       false,
       {S("\xff\x16\x80\x12\x41\x12\xc2\x12", 8)},
       {0x16, 0x12, 0x12, 0x12},
       false,
       none,
       true},
      // The block's last three bytes would read as GS r 1 answers, paper end among them.
      {"automatic status back around and between answers",
       true,
       true,
       {S("\x14\x00\x00\x0f\x16\x12", 6), S("\x30\x00\x00\x00\x12\x12", 6)},
       {0x16, 0x12, 0x12, 0x12},
       false,
       none,
       false},
      {"automatic status back split over reads",
       true,
       true,
       {S("\x14"), S("\x00\x00", 2), S("\x0f\x16\x12\x12\x12", 5)},
       {0x16, 0x12, 0x12, 0x12},
       false,
       none,
       false},
      {"automatic status back cut short by an answer",
       true,
       false,
       {S("\x14\x00\x16\x12\x12\x12", 6)},
       {0x16, 0x12, 0x12, 0x12},
       false,
       none,
       true},
      {"XON and XOFF between answers",
       true,
       true,
       {S("\x13\x16\x11\x12\x13\x12\x11\x1e")},
       {0x16, 0x12, 0x12, 0x1e},
       false,
       none,
       false},
      {"our process id",
       false,
       true,
       {S("\x37\x22"
          "2202\x00",
          7)},
       {none, none, none, none},
       true,
       none,
       false},
      // Its digits read as a status answer and a status back header, its
      // framing bytes as GS r 1 answers: none of them counts as such.
      {"our process id in pieces, during a round",
       true,
       true,
       {S("\x16\x37"), S("\x22\x32"), S("\x32\x30\x32\x00\x12", 5)},
       {0x16, 0x12, none, none},
       true,
       none,
       false},
      {"our process id, then GS r 1's answer",
       false,
       true,
       {S("\x37\x22"
          "2202\x00\x00",
          8)},
       {none, none, none, none},
       true,
       none,
       false},
      {"another process id",
       false,
       true,
       {S("\x37\x22"
          "2201\x00",
          7)},
       {none, none, none, none},
       false,
       none,
       false},
      {"another process id, then GS r 1's answer",
       false,
       true,
       {S("\x37\x22"
          "2201\x00\x03",
          8)},
       {none, none, none, none},
       true,
       0x03,
       false},
      {"a process id cut short",
       true,
       true,
       {S("\x37\x22\x32\x12\x12", 5)},
       {0x12, 0x12, none, none},
       false,
       none,
       true},
      {"GS r 1's answer alone", false, true, {S("\x00", 1)}, {none, none, none, none}, true, 0x00, false},
      {"GS r 1's answer of paper end", false, true, {S("\x0f")}, {none, none, none, none}, true, 0x0f, false},
      {"GS r 1's answer after status answers",
       true,
       true,
       {S("\x16\x12\x12\x12\x00", 5)},
       {0x16, 0x12, 0x12, 0x12},
       true,
       0x00,
       false},
      {"a GS r answer nobody asked for", false, false, {S("\x00", 1)}, {none, none, none, none}, false, none, true},
      {"a GS r answer after noise", false, true, {S("\xff\x00", 2)}, {none, none, none, none}, false, none, true},
  };
  const ProcessId ours{'2', '2', '0', '2'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader r;
    if (c.askStatus) r.askedStatus();
    if (c.askCompletion) r.askedCompletion(ours);
    for (const auto& read : c.reads) r.take(read);
    EXPECT_EQ(r.answers(), answersOf(c.answers));
    EXPECT_EQ(r.statusPending(), c.askStatus && c.answers[3] == none);
    EXPECT_EQ(r.completed(), c.completed);
    EXPECT_EQ(r.paperSensors(),
              c.paperSensors == none ? std::nullopt : std::optional<std::uint8_t>(std::uint8_t(c.paperSensors)));
    EXPECT_EQ(r.noise(), c.noise);
  }
}

TEST(EscposReplies, RoundsFollowEachOther) {
  ReplyReader r;
  r.askedStatus();
  r.take(std::string("\x16\x12\x12\x12", 4));
  EXPECT_EQ(r.roundsAnswered(), 1);
  r.askedStatus();
  EXPECT_EQ(r.answers(), StatusAnswers{});
  r.take(std::string("\x1a\x32\x12", 3));
  EXPECT_EQ(r.roundsAnswered(), 1);
  r.take(std::string("\x7e", 1));
  EXPECT_EQ(r.roundsAnswered(), 2);
  EXPECT_EQ(r.answers(), answersOf({0x1a, 0x32, 0x12, 0x7e}));
  EXPECT_TRUE(r.anyAnswer());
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

TEST(EscposRequests, Bytes) {
  EXPECT_EQ(processId(42), (ProcessId{'0', '0', '4', '2'}));
  EXPECT_EQ(processId(1234567), (ProcessId{'4', '5', '6', '7'}));
  EXPECT_EQ(completionRequest(processId(907)), std::string("\x1d\x28\x48\x06\x00\x30\x30"
                                                           "0907\x1d\x72\x01",
                                                           14));
}

}  // namespace
}  // namespace kc::escpos
