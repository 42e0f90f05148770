#include "escpos.h"

#include <algorithm>
#include <bitset>

namespace kc::escpos {

namespace {

bool statusAnswer(std::uint8_t b) { return (b & 0x93) == 0x12; }     // 0xx1xx10
bool statusBackFirst(std::uint8_t b) { return (b & 0x93) == 0x10; }  // 0xx1xx00
bool sevenBitsBit4Clear(std::uint8_t b) { return (b & 0x90) == 0; }  // 0xx0xxxx
constexpr std::uint8_t xon = 0x11, xoff = 0x13;

}  // namespace

std::string statusRequest(int n) { return std::string{'\x10', '\x04', char(n)}; }

ProcessId processId(std::uint32_t n) {
  ProcessId id{};
  for (int i = 3; i >= 0; --i, n /= 10) id[std::size_t(i)] = char('0' + n % 10);
  return id;
}

std::optional<ProcessId> processIdApart(std::string_view data, std::uint32_t random) {
  // Any GS ( H with four digits where the id stands, whatever its lengths
  // and function say: a false match only narrows the choice.
  constexpr std::size_t ids = 10000;
  std::bitset<ids> taken;
  const std::string_view prefix("\x1d\x28\x48", 3);
  for (std::size_t p = data.find(prefix); p != std::string_view::npos; p = data.find(prefix, p + 1)) {
    if (p + 11 > data.size()) break;
    std::size_t n = 0;
    bool digits = true;
    for (std::size_t i = p + 7; i < p + 11; ++i) {
      digits = digits && data[i] >= '0' && data[i] <= '9';
      n = n * 10 + std::size_t(data[i] - '0');
    }
    if (digits) taken.set(n);
  }
  // Drawn evenly among the free ones: the first free one after a drawn
  // number would favour the id after a long run of taken ones.
  const std::size_t free = ids - taken.count();
  if (free == 0) return std::nullopt;
  for (std::size_t n = 0, k = random % free;; ++n)
    if (!taken.test(n) && k-- == 0) return processId(std::uint32_t(n));
}

std::string completionRequest(const ProcessId& id) {
  std::string r("\x1d\x28\x48\x06\x00\x30\x30", 7);
  r.append(id.data(), id.size());
  r.append("\x1d\x72\x01", 3);
  return r;
}

bool asksForAnswers(std::string_view d) {
  // Commands that answer whatever follows them.
  static constexpr std::string_view always[] = {
      {"\x10\x04", 2},      // DLE EOT: real-time status
      {"\x10\x14\x07", 3},  // DLE DC4 7: real-time status of a kind
      {"\x10\x14\x08", 3},  // DLE DC4 8: buffer cleared, answered
      {"\x1b\x75", 2},      // ESC u: peripheral status
      {"\x1b\x76", 2},      // ESC v: paper sensor status
      {"\x1d\x49", 2},      // GS I: printer id
      {"\x1d\x72", 2},      // GS r: status
      {"\x1d\x61", 2},      // GS a: automatic status back
      {"\x1d\x67", 2},      // GS g: maintenance counters
      {"\x1d\x6a", 2},      // GS j: automatic status back for ink
      {"\x1d\x28\x48", 3},  // GS ( H: process id
      {"\x1d\x28\x45", 3},  // GS ( E: user settings, answered
      {"\x1c\x28\x65", 3},  // FS ( e: automatic status back, optional functions
      {"\x1d\x28\x43", 3},  // GS ( C: NV user memory, some functions answered
      {"\x1c\x67\x32", 3},  // FS g 2: NV user memory read
  };
  for (std::string_view c : always)
    if (d.find(c) != std::string_view::npos) return true;
  // Commands of which only some functions answer: the function byte decides.
  auto functionAnswers = [&](std::string_view prefix, std::size_t at, auto&& answers) {
    for (std::size_t p = d.find(prefix); p != std::string_view::npos; p = d.find(prefix, p + 1))
      if (p + at >= d.size() || answers(std::uint8_t(d[p + at]))) return true;  // cut short: may be anything
    return false;
  };
  auto graphics = [](std::uint8_t fn) {
    return fn == 0 || fn == 3 || fn == 4 || fn == 48 || fn == 51 || fn == 52 || fn == 64 || fn == 80;
  };
  return functionAnswers(std::string_view("\x1d\x28\x4c", 3), 6, graphics) ||  // GS ( L pL pH m fn
         functionAnswers(std::string_view("\x1d\x38\x4c", 3), 8, graphics) ||  // GS 8 L p1..p4 m fn
         functionAnswers(std::string_view("\x1d\x28\x6b", 3), 6,               // GS ( k pL pH cn fn
                         [](std::uint8_t fn) { return fn == 82; });            // symbol size, answered
}

bool echoesStoredData(std::string_view d) {
  for (std::string_view c : {std::string_view("\x1d\x28\x43", 3), std::string_view("\x1c\x67\x32", 3)})
    if (d.find(c) != std::string_view::npos) return true;
  auto keyCodes = [&](std::string_view prefix, std::size_t at) {
    for (std::size_t p = d.find(prefix); p != std::string_view::npos; p = d.find(prefix, p + 1))
      if (p + at >= d.size() || d[p + at] == 64 || d[p + at] == 80) return true;  // cut short: may be
    return false;
  };
  return keyCodes(std::string_view("\x1d\x28\x4c", 3), 6) || keyCodes(std::string_view("\x1d\x38\x4c", 3), 8);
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

void ReplyReader::newRound() {
  answers_ = {};
  doubtful_ = false;
}

void ReplyReader::askedStatus(int n) {
  open_ = n;
  lastAsked_ = n;
}

bool ReplyReader::roundComplete() const {
  return std::all_of(answers_.begin(), answers_.end(), [](const auto& a) { return a.has_value(); });
}

void ReplyReader::askedCompletion(const ProcessId& id, bool slipAsks, bool knowsProcessIds) {
  awaited_ = id;
  paperAsked_ = true;
  slipAsks_ = slipAsks;
  processIdsKnown_ = processIdsKnown_ || knowsProcessIds;
}

void ReplyReader::handedOver() { handedOver_ = true; }

void ReplyReader::take(std::string_view bytes) {
  if (!bytes.empty()) anyByte_ = true;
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
      processIdsKnown_ = true;
      if (awaited_ && std::equal(awaited_->begin(), awaited_->end(), block_.begin() + 2))
        completed_ = ownId_ = true;
      else
        noisy();  // someone else's job: what follows may be its GS r answer
      return;
    }
    case State::statusBack:
      if (!sevenBitsBit4Clear(b)) break;
      block_[have_++] = b;
      if (have_ == 3 && lastAsked_ != 0 && block_[0] == 0x10 && block_[1] == 0x04 && block_[2] == lastAsked_) {
        // DLE EOT n itself, the one we sent: an echo, not a block.
        state_ = State::idle;
        echoed_ = true;
        noisy();
        return;
      }
      if (have_ == 4) state_ = State::idle;
      return;
  }
  // A block cut short: what came of it is noise, and this byte starts afresh.
  noisy();
  state_ = State::idle;
  idle(b);
}

void ReplyReader::idle(std::uint8_t b) {
  if (b == 0x37) {
    state_ = State::processId;
    block_[0] = b;
    have_ = 1;
  } else if (statusAnswer(b)) {
    if (open_ == 0) {
      // Nobody asked: an answer to something else, or a late one. Either
      // way the answers of this round may be shifted.
      noisy();
      return;
    }
    answers_[std::size_t(open_ - 1)] = b;
    open_ = 0;
    anyAnswer_ = true;
  } else if (b == xon || b == xoff) {
    // flow control: nothing to read in it
  } else if (statusBackFirst(b)) {
    state_ = State::statusBack;
    block_[0] = b;
    have_ = 1;
  } else if (sevenBitsBit4Clear(b) && paperAsked_ && completed_) {
    // GS r 1's answer after our process id: the same fact again.
    paperAsked_ = false;
  } else if (sevenBitsBit4Clear(b) && paperAsked_) {
    // GS r 1's answer, executed after everything before it: the only
    // confirmation a printer without GS ( H gives, trusted only when nothing
    // else could have sent it: after the printer had the whole slip, on a
    // stream that has carried nothing unexplained, after a slip that asks
    // the printer nothing, from a printer that never showed it knows
    // GS ( H. Any other such byte is someone else's answer.
    if (!handedOver_ || processIdsKnown_) return noisy();
    paperAsked_ = false;
    if (!noise_ && !slipAsks_) {
      completed_ = true;
      paperSensors_ = b;
    }
  } else {
    noisy();
  }
}

// Bytes of another reply: a status-shaped byte among them (a digit, a
// letter of a printer's name) cannot be told from an answer, so the round
// they came in decides nothing.
void ReplyReader::noisy() {
  noise_ = true;
  doubtful_ = true;
}

}  // namespace kc::escpos
