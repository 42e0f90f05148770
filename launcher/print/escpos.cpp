#include "escpos.h"

#include <algorithm>

namespace kc::escpos {

namespace {

bool statusAnswer(std::uint8_t b) { return (b & 0x93) == 0x12; }     // 0xx1xx10
bool statusBackFirst(std::uint8_t b) { return (b & 0x93) == 0x10; }  // 0xx1xx00
bool sevenBitsBit4Clear(std::uint8_t b) { return (b & 0x90) == 0; }  // 0xx0xxxx
constexpr std::uint8_t xon = 0x11, xoff = 0x13;

}  // namespace

ProcessId processId(std::uint32_t n) {
  ProcessId id{};
  for (int i = 3; i >= 0; --i, n /= 10) id[std::size_t(i)] = char('0' + n % 10);
  return id;
}

std::string completionRequest(const ProcessId& id) {
  std::string r("\x1d\x28\x48\x06\x00\x30\x30", 7);
  r.append(id.data(), id.size());
  r.append("\x1d\x72\x01", 3);
  return r;
}

Assessment assess(const StatusAnswers& a) {
  auto bits = [&](int n, std::uint8_t mask) { return a[std::size_t(n - 1)] && (*a[std::size_t(n - 1)] & mask) != 0; };
  if (!a[0] && !a[1] && !a[2] && !a[3]) return {};
  if (bits(4, 0x60) || bits(2, 0x20)) return {Readiness::notReady, reasons::paperOut};
  if (bits(2, 0x04)) return {Readiness::notReady, reasons::coverOpen};
  // Error causes: autocutter, unrecoverable, automatically recoverable. The
  // "recoverable error" bit is left out: some models never set it right.
  if (bits(2, 0x40) || bits(3, 0x08 | 0x20 | 0x40)) return {Readiness::notReady, reasons::printerError};
  if (bits(1, 0x08)) return {Readiness::notReady, reasons::offline};
  if (bits(4, 0x0C)) return {Readiness::ready, reasons::paperNearEnd};
  return {Readiness::ready, {}};
}

void ReplyReader::askedStatus() {
  answers_ = {};
  nextAnswer_ = 0;
}

void ReplyReader::askedCompletion(const ProcessId& id) {
  awaited_ = id;
  paperAsked_ = true;
}

void ReplyReader::take(std::string_view bytes) {
  for (char c : bytes) byte(std::uint8_t(c));
}

void ReplyReader::byte(std::uint8_t b) {
  switch (state_) {
    case State::idle: return idle(b);
    case State::processId: {
      // 37 22 d1 d2 d3 d4 00
      bool fits = have_ == 1 ? b == 0x22 : have_ < 6 ? (b >= '0' && b <= '9') : b == 0x00;
      if (!fits) break;
      block_[have_++] = b;
      if (have_ < 7) return;
      state_ = State::idle;
      if (awaited_ && std::equal(awaited_->begin(), awaited_->end(), block_.begin() + 2)) completed_ = true;
      return;
    }
    case State::statusBack:
      if (!sevenBitsBit4Clear(b)) break;
      if (++have_ == 4) state_ = State::idle;
      return;
  }
  // A block cut short: what came of it is noise, and this byte starts afresh.
  noise_ = true;
  state_ = State::idle;
  idle(b);
}

void ReplyReader::idle(std::uint8_t b) {
  if (b == 0x37) {
    state_ = State::processId;
    block_[0] = b;
    have_ = 1;
  } else if (statusAnswer(b)) {
    if (nextAnswer_ >= 4) {
      noise_ = true;  // nobody asked
      return;
    }
    answers_[std::size_t(nextAnswer_++)] = b;
    anyAnswer_ = true;
    if (nextAnswer_ == 4) ++roundsAnswered_;
  } else if (b == xon || b == xoff) {
    // flow control: nothing to read in it
  } else if (statusBackFirst(b)) {
    state_ = State::statusBack;
    have_ = 1;
  } else if (sevenBitsBit4Clear(b) && paperAsked_) {
    // GS r 1's answer, executed after everything before it. After our
    // process id it is the expected echo of the same fact; before it, it is
    // the only confirmation a printer without GS ( H gives, trusted only on
    // a stream that has carried nothing unexplained.
    paperAsked_ = false;
    if (!completed_ && !noise_) {
      completed_ = true;
      paperSensors_ = b;
    }
  } else {
    noise_ = true;
  }
}

}  // namespace kc::escpos
