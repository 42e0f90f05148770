// The spooler functions behind rawPrint and listPrinters, as a table, so that
// tests can put their own in place of winspool.drv. Windows only.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <string>
#include <string_view>

#include "print.h"

namespace kc::spooler {

struct Table {
  decltype(&::OpenPrinterW) openPrinter;
  decltype(&::ClosePrinter) closePrinter;
  decltype(&::StartDocPrinterW) startDocPrinter;
  decltype(&::EndDocPrinter) endDocPrinter;
  decltype(&::StartPagePrinter) startPagePrinter;
  decltype(&::EndPagePrinter) endPagePrinter;
  decltype(&::WritePrinter) writePrinter;
  decltype(&::EnumPrintersW) enumPrinters;
  decltype(&::GetPrinterDriverW) getPrinterDriver;
};

// winspool.drv, loaded on the first call of any of its functions; each
// function is looked up on its own first call. When either fails, the call
// returns 0 with the loader's error as the last error.
const Table& winspool();

// A job's bytes go to the printer unchanged: "XPS_PASS" for a printer whose
// driver is XPS-class (v4), "RAW" for every other one and when the driver
// cannot be asked. Spooler calls: OpenPrinterW, GetPrinterDriverW (level 8,
// size, then data), StartDocPrinterW, StartPagePrinter, WritePrinter,
// EndPagePrinter, EndDocPrinter, ClosePrinter.
[[nodiscard]] Error rawPrint(const Table& t, const std::string& printer, std::string_view data);
PrinterList listPrinters(const Table& t);

// The system's text for a last-error code (U.S. English first, then the
// default language), or "winapi error #N".
std::string errorText(DWORD code);

}  // namespace kc::spooler
