// Printer output: the computer's printer list, RAW spooler jobs and raw TCP
// to network printers. The bytes of a slip pass through unchanged.
//
// print_tcp.cpp is portable (TCP); the spooler side is
// print_windows.cpp (winspool) and, standing in for it elsewhere,
// print_posix.cpp (CUPS).
#pragma once

#include <cstdint>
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

// Sends `data` (at least one byte) to the named printer as one RAW job.
[[nodiscard]] Error rawPrint(const std::string& printer, std::string_view data);

// Sends `data` to ip:port over TCP (ports 9100 to 9109, private or loopback
// IPv4 only): 4 s to connect, 10 s to write everything; nothing is read.
[[nodiscard]] Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data);

// Whether `s` is a private (RFC 1918) or loopback IPv4 address, written
// plainly or as an IPv4-mapped IPv6 address.
bool privateIP(std::string_view s);

}  // namespace kc
