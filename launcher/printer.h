// Direct printing: the printer named in direct-print.flag, remembered as the
// print-preview destination of the app window's profile, so that the window
// prints to it at once with "--kiosk-printing".
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace kc {

// direct-print.flag: {"printer": "..."}, keys in any letter case.
struct DirectPrintFlag {
  std::string Printer;
};

struct DirectPrint {
  std::string printer;  // may be empty while a setting exists
  bool exists = false;  // one of the two flag files could be read
};

// Reads the setting from www\storage\private\direct-print.flag, else from
// direct-print.flag, under the process-wide install folder. The first file
// that can be read decides, whatever it holds.
DirectPrint directPrinter();
DirectPrint directPrinterIn(const std::string& home);

// The print-preview state that makes the printer the remembered destination.
std::string printPreviewState(const std::string& printer);

// Writes the printer into <profile>\Default\Preferences, keeping every other
// setting of the browser. Nothing happens for an empty printer.
[[nodiscard]] Error seedPrinter(const std::string& profile, const std::string& printer);

}  // namespace kc
