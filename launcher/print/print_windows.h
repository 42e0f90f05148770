// The spooler functions behind rawPrint, listPrinters, printerStatus and
// rawPrintConfirmed, as a table, so that tests can put their own in place of
// winspool.drv. Windows only.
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
  decltype(&::GetPrinterW) getPrinter;
  decltype(&::GetJobW) getJob;
  decltype(&::AbortPrinter) abortPrinter;
};

// winspool.drv, loaded on the first call of any of its functions; each
// function is looked up on its own first call. When either fails, the call
// returns 0 with the loader's error as the last error.
const Table& winspool();

// A job's bytes go to the printer unchanged: "XPS_PASS" for a printer whose
// driver is XPS-class (v4), "RAW" for every other one and when the driver
// cannot be asked. Spooler calls: OpenPrinterW, GetPrinterDriverW (level 8,
// size, then data), StartDocPrinterW, StartPagePrinter, WritePrinter,
// EndPagePrinter, EndDocPrinter, ClosePrinter. `mayStart` is asked after
// StartDocPrinterW; when it refuses, AbortPrinter and ClosePrinter follow
// and nothing is written.
[[nodiscard]] Error rawPrint(const Table& t, const std::string& printer, std::string_view data,
                             const SendGate& mayStart = {});
PrinterList listPrinters(const Table& t);

// A listed printer's state from PRINTER_INFO_2 (the spooler's own view: it
// does not ask the printer, so an idle printer that is off reads as ready).
// Spooler calls: EnumPrintersW (size, list), OpenPrinterW, GetPrinterW
// (level 2, size, then data), ClosePrinter. An unlisted name makes only the
// EnumPrintersW calls.
PrinterStatus printerStatus(const Table& t, const std::string& printer);

// rawPrint's job, with the state asked before and the job followed after.
// Spooler calls:
//   not ready:  EnumPrintersW x2, OpenPrinterW, GetPrinterW x2, ClosePrinter
//   printed:    EnumPrintersW x2, OpenPrinterW, GetPrinterW x2,
//               GetPrinterDriverW x2, StartDocPrinterW, StartPagePrinter,
//               WritePrinter, EndPagePrinter, EndDocPrinter,
//               GetJobW (level 1, size, then data; the data again, up to 3
//               times, when the record grew in between) every 150 ms until
//               the job leaves the queue, is complete, reports an error, is
//               deleted or cancelled (failed; sent when a page printed or it
//               was seen printing) or the wait ends, ClosePrinter
// A job that left the queue fails the size query with
// ERROR_INVALID_PARAMETER; its data query is not made.
// `mayStart` as with rawPrint.
PrintResult rawPrintConfirmed(const Table& t, const std::string& printer, std::string_view data,
                              std::chrono::milliseconds wait, const SendGate& mayStart = {});

// A printer's state from PRINTER_INFO_2's Attributes and Status.
PrinterStatus readinessOf(DWORD attributes, DWORD status);

// The system's text for a last-error code (U.S. English first, then the
// default language), or "winapi error #N".
std::string errorText(DWORD code);

}  // namespace kc::spooler
