// The prints and printer questions the routes use (PrintOps), and the
// spooler calls that can hang behind bounds of time and threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "job_keeper.h"
#include "print.h"

namespace kc {

// What the routes print with; the product's are listPrinters, rawPrint,
// sendTCP and their confirmed forms, and the printers' status.
struct PrintOps {
  std::function<PrinterList()> listPrinters;
  // A plain print: sent, failed (with whether some of it may have gone out)
  // or unknown (the spooler stopped answering once the slip began going to
  // it).
  std::function<PrintResult(const std::string& printer, std::string_view data)> rawPrint;
  std::function<Error(std::string_view ip, std::int64_t port, std::string_view data)> sendTCP;
  std::function<PrinterStatus(const std::string& printer)> printerStatus;
  std::function<PrinterStatus(std::string_view ip, std::int64_t port)> tcpStatus;
  std::function<PrintResult(const std::string& printer, std::string_view data, std::chrono::milliseconds wait)>
      rawPrintConfirmed;
  std::function<PrintResult(std::string_view ip, std::int64_t port, std::string_view data,
                            std::chrono::milliseconds wait)>
      sendTCPConfirmed;
  // The same prints for kept jobs, each asking `mayStart` right before the
  // slip's first byte goes out (KeeperPrint). One left empty is the print
  // above with its gate asked before it begins.
  KeeperPrint gated;
};
PrintOps printOps();
// What the keeper prints with: `ops.gated`, with the prints above behind a
// gate asked first where it has none.
KeeperPrint keeperPrintOf(const PrintOps& ops);

// Spooler calls that can hang (the printer list with a dead print-server
// connection, a queue on a print server that does not answer) run on a
// thread of their own: the request waits `wait` for the answer and then
// answers without it. Once `maxStuck` calls are left hanging, the request
// answers at once with the same error. At most `maxRunning` calls run at
// once, hanging or not (so many pages asking together of a spooler that
// hangs leave no more threads and slips behind than that); one past it
// waits for a place within its wait.
//
// A print waits `wait` for its slip to begin going to the spooler, and
// then `wait` more (plus a confirmed print's own wait) for the end. The
// request and the print decide under one lock whether the slip may still
// begin to go out: a print given up before that sends nothing and fails
// with nothing sent; one given up after is unknown (it may have printed).
struct SpoolerBound {
  std::chrono::milliseconds wait{8000};
  std::size_t maxStuck = 4;
  std::size_t maxRunning = 16;
};

// The spooler's prints below the bound: each asks `mayStart` right before
// the slip's first byte goes out.
struct SpoolerPrints {
  std::function<Error(const std::string& printer, std::string_view data, const SendGate& mayStart)> rawPrint;
  std::function<PrintResult(const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                            const SendGate& mayStart)>
      rawPrintConfirmed;
};
SpoolerPrints spoolerPrints();  // print.h's

// `ops` with listPrinters and printerStatus so bounded, and its spooler
// prints replaced by `prints` so bounded (those of `prints` that are set);
// printOps() is.
PrintOps boundSpooler(PrintOps ops, SpoolerBound bound = {}, SpoolerPrints prints = {});

}  // namespace kc
