// Printer output: the computer's printer list, RAW spooler jobs and raw TCP
// to network printers. The bytes of a slip pass through unchanged.
//
// print_tcp.cpp is portable (addresses, TCP); the spooler side is
// print_windows.cpp (winspool) and, standing in for it elsewhere,
// print_posix.cpp (CUPS).
#pragma once

#include <array>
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
Error rawPrint(const std::string& printer, std::string_view data);

// Sends `data` to ip:port over TCP (ports 9100 to 9109, private or loopback
// IPv4 only): 4 s to connect, 10 s to write everything; nothing is read.
Error sendTCP(std::string_view ip, std::int64_t port, std::string_view data);

// Whether `s` is a private (RFC 1918) or loopback IPv4 address, written
// plainly or as an IPv4-mapped IPv6 address.
bool privateIP(std::string_view s);

struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
  bool v4 = false;                       // written as dotted decimal
  // The IPv4 address of a plain or IPv4-mapped address.
  std::optional<std::array<std::uint8_t, 4>> ipv4() const;
};

// Parses dotted decimal IPv4 (four fields 0-255, no leading zeros) or IPv6
// (no zone); host names are never resolved.
std::optional<IPAddress> parseIP(std::string_view s);

// A text in double quotes with special characters escaped, for messages.
std::string quoteText(std::string_view s);

}  // namespace kc
