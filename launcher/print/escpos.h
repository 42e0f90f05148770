// ESC/POS at the byte level: the requests a confirmed print sends to a
// network printer, and the reading of what comes back. No sockets here:
// print_tcp.cpp moves the bytes.
//
// What a printer sends back is read as it arrives, a few bytes at a time, by
// a reader of fixed size. Only the documented answer forms count:
//   DLE EOT n (real-time status)  one byte 0xx1xx10b, one request at a time;
//   GS ( H fn 48 (process id)     37 22 d1 d2 d3 d4 00;
//   GS r 1 (paper sensors)        one byte 0xx0xxxxb.
// Automatic status back blocks (4 bytes, the first 0xx1xx00b, the rest
// 0xx0xxxxb) and XON/XOFF are skipped; anything else is noise.
//
// Answers carry no tag saying what they answer: only our own process id is
// ours beyond doubt. A status byte counts as the answer to the one request
// open when it came; GS r 1's byte only on a stream and a slip that nothing
// else could have answered from, once the printer had all of the slip, and
// never from a printer that knows GS ( H (our id is what tells there). Our
// own request coming back is an echo: such a device answers nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "print.h"

namespace kc::escpos {

// DLE EOT n, n = 1..4: printer, offline cause, error cause, paper sensor.
std::string statusRequest(int n);

// The four digits of a process id, '0'..'9' each.
using ProcessId = std::array<char, 4>;

// The id for `n` (its last four decimal digits).
ProcessId processId(std::uint32_t n);

// A process id for a print of `data`, from `random`: one that no GS ( H in
// `data` itself asks for. The printer answers those with their own ids, so a
// page that holds many of them would otherwise make it send ours. None when
// the slip holds every id.
std::optional<ProcessId> processIdApart(std::string_view data, std::uint32_t random);

// GS ( H fn 48 with `id`, then GS r 1 for printers without GS ( H.
std::string completionRequest(const ProcessId& id);

// Whether `data` holds a command that makes a printer send something back
// (DLE EOT, GS I, GS r, ESC u, ESC v, GS ( H, GS a, GS g, GS j, GS ( E,
// FS ( e, and the transmit functions of GS ( L / GS 8 L, GS ( k), anywhere:
// real-time requests are answered even inside image data. A chance match in
// image bytes only costs the print a weaker answer.
bool asksForAnswers(std::string_view data);

// Whether `data` asks the printer to send back data that a page stored in
// it (NV user memory records, GS ( C and FS g 2; the key codes of stored
// graphics, GS ( L / GS 8 L fn 64 and 80): such an answer can hold any
// bytes, a process id's among them, so not even our own id tells then.
bool echoesStoredData(std::string_view data);

// The answers of one round of status requests, by n - 1.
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
  // A new round of status requests begins: the answers so far are forgotten.
  void newRound();
  // statusRequest(n) went out; asked only while no request is open.
  void askedStatus(int n);
  // completionRequest(id) went out after the slip; `slipAsks`: the slip
  // itself holds commands that answer (asksForAnswers), so that no GS r
  // answer can be told from theirs; `knowsProcessIds`: the printer answered
  // a process id before (then a GS r answer is never what tells).
  void askedCompletion(const ProcessId& id, bool slipAsks, bool knowsProcessIds = false);
  // The printer acknowledged every byte of the slip and the completion
  // request: a GS r answer before that cannot be ours.
  void handedOver();

  void take(std::string_view bytes);

  // A status request is open: its answer has not come.
  bool statusPending() const { return open_ != 0; }
  // The answers of this round so far.
  const StatusAnswers& answers() const { return answers_; }
  // All four answers of this round came, each to its own request.
  bool roundComplete() const;
  // During this round a status answer came that no open request could pair
  // with, or noise: its answers may be shifted, or read out of other replies.
  bool roundDoubtful() const { return doubtful_; }
  // Any status answer at all on this connection.
  bool anyAnswer() const { return anyAnswer_; }
  // Any byte at all came on this connection.
  bool anyByte() const { return anyByte_; }

  // The printer answered the completion request: our process id came back,
  // or a GS r 1 answer on a clean stream after a slip that asks nothing.
  bool completed() const { return completed_; }
  // The GS r 1 answer that completed it, when that is what did.
  std::optional<std::uint8_t> paperSensors() const { return paperSensors_; }
  // Our own process id came back (not only a GS r answer).
  bool ownProcessId() const { return ownId_; }

  // Bytes of no documented form came, a process id not ours, or answers
  // nobody asked for.
  bool noise() const { return noise_; }
  // Our own status request came back as it was sent: the device returns
  // what it is sent, and nothing it sends answers anything.
  bool echoed() const { return echoed_; }
  // A process id block came, ours or another's: the printer knows GS ( H.
  bool processIdsKnown() const { return processIdsKnown_; }

 private:
  void byte(std::uint8_t b);
  void idle(std::uint8_t b);
  void noisy();

  enum class State { idle, processId, statusBack };
  State state_ = State::idle;
  std::array<std::uint8_t, 7> block_{};  // the reply being read
  std::size_t have_ = 0;                 // bytes of it so far

  StatusAnswers answers_{};
  int open_ = 0;       // n of the status request open; 0: none
  int lastAsked_ = 0;  // n of the last status request sent
  bool doubtful_ = false;
  bool anyAnswer_ = false, anyByte_ = false;

  std::optional<ProcessId> awaited_;
  bool paperAsked_ = false, slipAsks_ = false, handedOver_ = false;
  bool echoed_ = false, processIdsKnown_ = false;
  bool completed_ = false, ownId_ = false;
  std::optional<std::uint8_t> paperSensors_;
  bool noise_ = false;
};

}  // namespace kc::escpos
