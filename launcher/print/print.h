// Printer output: the computer's printer list, RAW spooler jobs and raw TCP
// to network printers. The bytes of a slip pass through unchanged.
//
// print_tcp.cpp is portable (TCP); the spooler side is
// print_windows.cpp (winspool) and, standing in for it elsewhere,
// print_posix.cpp (CUPS).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os.h"

namespace kc {

struct PrinterList {
  std::vector<std::string> names;  // in the spooler's order
  Error error;                     // set when the list could not be read
};

// The printers of this computer and the printer connections of this user.
PrinterList listPrinters();

// Asked by a spooler print right before the first byte of the slip goes to
// the spooler, once: false when whoever asked for the print no longer waits
// for it, and the print then sends nothing and ends what it began. Empty:
// the slip goes out.
using SendGate = std::function<bool()>;

// Sends `data` (at least one byte) to the named printer as one RAW job.
[[nodiscard]] Error rawPrint(const std::string& printer, std::string_view data, const SendGate& mayStart = {});

// Sends `data` to ip:port over TCP (ports 9100 to 9109, private or loopback
// IPv4 only): 4 s to connect, 10 s to write everything; nothing is read.
[[nodiscard]] Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data);

// Connections to network printers whose end is still going after the reply
// (our side ended, the printer's awaited, 10 s at most, 64 at once at most,
// on one thread): tests see that no reply waits for a printer to close.
std::size_t tcpConnectionsEnding();

// Whether `s` is a private (RFC 1918) or loopback IPv4 address, written
// plainly or as an IPv4-mapped IPv6 address.
bool privateIP(std::string_view s);

// --- What printers report of themselves -----------------------------------
//
// Asked only when a page asks: a page that does not gets rawPrint and
// sendTCP above, which send the slip's bytes and nothing else.

enum class Readiness { ready, notReady, unknown };

// "ready", "not-ready", "unknown".
std::string_view readinessName(Readiness r);

struct PrinterStatus {
  // The printer cannot be asked at all (an address or port that printing
  // refuses, a printer that is not listed): the message printing would give.
  Error error;
  Readiness state = Readiness::unknown;
  // In a waiter's words: why not ready, why it cannot be known, or a
  // warning that goes with ready (paper near end). Empty when there is none.
  std::string reason;
};

// A spooler printer (one that listPrinters lists) / a network printer
// (same address and port rules as sendTCP). Each takes a few seconds at most.
PrinterStatus printerStatus(const std::string& printer);
PrinterStatus tcpStatus(std::string_view ip, std::int64_t port);

enum class Outcome {
  printed,  // the printer itself reported that it finished this job
  sent,     // the spooler handed the whole job on without an error
  unknown,  // the data was delivered, no answer came within the wait
  failed,   // not ready before sending (nothing sent), or a cause found after
};

// "printed", "sent", "unknown", "failed".
std::string_view outcomeName(Outcome o);

struct PrintResult {
  Outcome outcome = Outcome::failed;
  // Why it failed, why it is unknown, or a warning that goes with success;
  // for failed, the message a page shows (printing's own messages unchanged,
  // such as "could not reach the printer at ...").
  std::string reason;
  bool sent = false;  // whether any of the data went out (failed)
};

// sendTCP, saying whether any of the slip may have gone out: a printer that
// could not be reached, or a `mayStart` (asked once connected, right before
// the first byte) that refused, got nothing.
PrintResult sendTCPPlain(std::string_view ip, std::int64_t port, std::string_view data, const SendGate& mayStart = {});

// The reasons that several kinds of printer share, in one wording.
namespace reasons {
constexpr std::string_view paperOut = "out of paper";
constexpr std::string_view paperNearEnd = "paper near end";
constexpr std::string_view coverOpen = "cover open";
constexpr std::string_view offline = "printer offline";
constexpr std::string_view printerError = "printer error";
}  // namespace reasons

// How long a confirmed print waits for the printer's answer.
constexpr std::chrono::seconds defaultConfirmWait{8};
constexpr std::chrono::seconds maxConfirmWait{20};

// The same jobs as rawPrint and sendTCP, with the printer's state asked
// before sending (a printer that is not ready gets nothing) and its answer
// awaited after, for at most `wait` (a network printer that has answered
// nothing at all is let go after a few seconds: nothing more can be learned).
PrintResult rawPrintConfirmed(const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                              const SendGate& mayStart = {});
// `mayStart` is asked once the printer was found ready (or could not tell),
// right before the first byte of the slip goes out.
PrintResult sendTCPConfirmed(std::string_view ip, std::int64_t port, std::string_view data,
                             std::chrono::milliseconds wait, const SendGate& mayStart = {});

}  // namespace kc
