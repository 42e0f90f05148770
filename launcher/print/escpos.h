// ESC/POS at the byte level: the requests a confirmed print sends to a
// network printer, and the reading of what comes back. No sockets here:
// print_tcp.cpp moves the bytes.
//
// What a printer sends back is read as it arrives, a few bytes at a time, by
// a reader of fixed size. Only the documented answer forms count:
//   DLE EOT n (real-time status)  one byte 0xx1xx10b, in the order asked;
//   GS ( H fn 48 (process id)     37 22 d1 d2 d3 d4 00;
//   GS r 1 (paper sensors)        one byte 0xx0xxxxb.
// Automatic status back blocks (4 bytes, the first 0xx1xx00b, the rest
// 0xx0xxxxb) and XON/XOFF are skipped; anything else is noise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "print.h"

namespace kc::escpos {

// DLE EOT 1, 2, 3, 4: printer, offline cause, error cause, paper sensor.
// Four in a row, then the answers are awaited.
constexpr std::string_view statusRequests{"\x10\x04\x01\x10\x04\x02\x10\x04\x03\x10\x04\x04", 12};

// The four digits of a process id, '0'..'9' each.
using ProcessId = std::array<char, 4>;

// The id for `n` (its last four decimal digits).
ProcessId processId(std::uint32_t n);

// GS ( H fn 48 with `id`, then GS r 1 for printers without GS ( H.
std::string completionRequest(const ProcessId& id);

// The answers of one round of statusRequests, by n - 1.
using StatusAnswers = std::array<std::optional<std::uint8_t>, 4>;

struct Assessment {
  Readiness state = Readiness::unknown;
  std::string_view reason;  // one of reasons::, or empty
};

// What a (possibly partial) round of answers says: the most specific cause
// first (out of paper, cover open, printer error, offline); ready may carry
// "paper near end". No answer at all is unknown with no reason.
Assessment assess(const StatusAnswers& answers);

// The printer's replies on one connection, read byte by byte as they come.
class ReplyReader {
 public:
  // A round of statusRequests went out: its answers come next, in order.
  // Asked again only once statusPending() is false.
  void askedStatus();
  // completionRequest(id) went out.
  void askedCompletion(const ProcessId& id);

  void take(std::string_view bytes);

  // Answers of the last round asked are still missing.
  bool statusPending() const { return nextAnswer_ < 4; }
  // Rounds asked whose answers all came.
  int roundsAnswered() const { return roundsAnswered_; }
  // The answers of the last round asked, so far.
  const StatusAnswers& answers() const { return answers_; }
  // Any status answer at all on this connection.
  bool anyAnswer() const { return anyAnswer_; }

  // The printer answered the completion request: our process id came back,
  // or a GS r 1 answer (on a stream free of noise) did.
  bool completed() const { return completed_; }
  // The GS r 1 answer that completed it, when that is what did.
  std::optional<std::uint8_t> paperSensors() const { return paperSensors_; }

  // Bytes of no documented form came (or answers nobody asked for).
  bool noise() const { return noise_; }

 private:
  void byte(std::uint8_t b);
  void idle(std::uint8_t b);

  enum class State { idle, processId, statusBack };
  State state_ = State::idle;
  std::array<std::uint8_t, 7> block_{};  // the reply being read
  std::size_t have_ = 0;                 // bytes of it so far

  StatusAnswers answers_{};
  int nextAnswer_ = 4;  // index of the answer expected next; 4: none open
  int roundsAnswered_ = 0;
  bool anyAnswer_ = false;

  std::optional<ProcessId> awaited_;
  bool paperAsked_ = false;
  bool completed_ = false;
  std::optional<std::uint8_t> paperSensors_;
  bool noise_ = false;
};

}  // namespace kc::escpos
