// Printing through the Windows spooler: RAW jobs, the printer list, printer
// states and jobs followed until the spooler is done with them.
#include "print_windows.h"

#include <algorithm>
#include <vector>

#include "dynlib.h"
#include "text.h"
#include "wintext.h"

namespace kc {
namespace spooler {

namespace {

std::string notFound(const std::string& printer, DWORD error) {
  return "printer " + quoteText(printer) + " not found on this computer (" + errorText(error) + ")";
}

DynamicLibrary& winspoolLibrary() {
  static DynamicLibrary lib("winspool.drv");
  return lib;
}

// Forwarders with the real signatures; each binds its function on first use.
#define KC_LAZY(fn, ret, params, args)                                    \
  ret WINAPI lazy##fn params {                                            \
    static LibraryFunction<decltype(&::fn)> proc(winspoolLibrary(), #fn); \
    LoadFailure failure;                                                  \
    auto f = proc.get(failure);                                           \
    if (!f) {                                                             \
      SetLastError(DWORD(failure.code));                                  \
      return 0;                                                           \
    }                                                                     \
    return f args;                                                        \
  }

KC_LAZY(OpenPrinterW, BOOL, (LPWSTR name, LPHANDLE handle, LPPRINTER_DEFAULTSW defaults), (name, handle, defaults))
KC_LAZY(ClosePrinter, BOOL, (HANDLE h), (h))
KC_LAZY(StartDocPrinterW, DWORD, (HANDLE h, DWORD level, LPBYTE info), (h, level, info))
KC_LAZY(EndDocPrinter, BOOL, (HANDLE h), (h))
KC_LAZY(StartPagePrinter, BOOL, (HANDLE h), (h))
KC_LAZY(EndPagePrinter, BOOL, (HANDLE h), (h))
KC_LAZY(WritePrinter, BOOL, (HANDLE h, LPVOID data, DWORD size, LPDWORD written), (h, data, size, written))
KC_LAZY(EnumPrintersW, BOOL,
        (DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed, LPDWORD returned),
        (flags, name, level, buffer, size, needed, returned))
KC_LAZY(GetPrinterDriverW, BOOL, (HANDLE h, LPWSTR environment, DWORD level, LPBYTE info, DWORD size, LPDWORD needed),
        (h, environment, level, info, size, needed))
KC_LAZY(GetPrinterW, BOOL, (HANDLE h, DWORD level, LPBYTE info, DWORD size, LPDWORD needed),
        (h, level, info, size, needed))
KC_LAZY(AbortPrinter, BOOL, (HANDLE h), (h))
KC_LAZY(GetJobW, BOOL, (HANDLE h, DWORD job, DWORD level, LPBYTE info, DWORD size, LPDWORD needed),
        (h, job, level, info, size, needed))

#undef KC_LAZY

#ifndef PRINTER_DRIVER_XPS
#define PRINTER_DRIVER_XPS 0x00000002
#endif
#ifndef PRINTER_STATUS_DOOR_OPEN
#define PRINTER_STATUS_DOOR_OPEN 0x00400000
#endif
#ifndef JOB_STATUS_DELETED
#define JOB_STATUS_DELETED 0x00000100
#endif
#ifndef JOB_STATUS_COMPLETE
#define JOB_STATUS_COMPLETE 0x00001000
#endif

// An XPS-class (v4) driver, such as the IPP Class Driver that Windows picks by
// itself for network printers, runs a "RAW" job through its XPS filters: the
// bytes never reach the printer as they are, yet every call reports success.
// Its documented way for bytes unchanged is the datatype "XPS_PASS".
bool xpsDriver(const Table& t, HANDLE h) {
  DWORD needed = 0;
  t.getPrinterDriver(h, nullptr, 8, nullptr, 0, &needed);
  if (needed < sizeof(DRIVER_INFO_8W)) return false;
  std::vector<DRIVER_INFO_8W> info((needed + sizeof(DRIVER_INFO_8W) - 1) / sizeof(DRIVER_INFO_8W));
  if (!t.getPrinterDriver(h, nullptr, 8, reinterpret_cast<LPBYTE>(info.data()), needed, &needed)) return false;
  return (info[0].dwPrinterDriverAttributes & PRINTER_DRIVER_XPS) != 0;
}

// An open printer, closed on every way out of the function that opened it.
class OpenedPrinter {
 public:
  explicit OpenedPrinter(const Table& t) : t_(t) {}
  OpenedPrinter(const OpenedPrinter&) = delete;
  OpenedPrinter& operator=(const OpenedPrinter&) = delete;
  ~OpenedPrinter() {
    if (h_) t_.closePrinter(h_);
  }
  bool open(std::wstring& name) { return t_.openPrinter(name.data(), &h_, nullptr) && h_; }
  HANDLE get() const { return h_; }

 private:
  const Table& t_;
  HANDLE h_ = nullptr;
};

// The spooler's own spelling of a printer it lists now, or the message
// printing gives for any other name. Only listed printers are opened: any
// other name, such as \\host\queue, would have the spooler connect to that
// host as the user. Names compare as the spooler compares them, ignoring
// letter case.
Error listedName(const Table& t, const std::string& printer, std::wstring& listed) {
  auto name = widen(printer);
  if (!name) return std::string("invalid argument");
  for (const std::string& n : listPrinters(t).names) {
    auto w = widen(n);
    if (w && CompareStringOrdinal(w->c_str(), -1, name->c_str(), -1, TRUE) == CSTR_EQUAL) {
      listed = *w;
      return std::nullopt;
    }
  }
  return notFound(printer, ERROR_INVALID_PRINTER_NAME);
}

// A variable-size record of the spooler (GetPrinterW, GetJobW): asked for
// its size, then for the data. The record can grow between the two calls (a
// port monitor changing its status text): the data is then asked again with
// the new size, a few times. On failure, false with the last error in
// `error`.
template <class Record, class Query>
bool queryRecord(Query query, std::vector<Record>& buffer, DWORD& error) {
  DWORD needed = 0;
  if (!query(nullptr, 0, &needed) && (error = GetLastError()) != ERROR_INSUFFICIENT_BUFFER) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (needed < sizeof(Record)) {
      error = ERROR_INVALID_DATA;
      return false;
    }
    buffer.assign((needed + sizeof(Record) - 1) / sizeof(Record), Record{});
    const DWORD size = DWORD(buffer.size() * sizeof(Record));
    if (query(reinterpret_cast<LPBYTE>(buffer.data()), size, &needed)) return true;
    error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || needed <= size) return false;
  }
  return false;
}

PrinterStatus askPrinter(const Table& t, HANDLE h) {
  std::vector<PRINTER_INFO_2W> info;
  DWORD error = 0;
  auto query = [&](LPBYTE data, DWORD size, LPDWORD needed) { return t.getPrinter(h, 2, data, size, needed); };
  if (!queryRecord(query, info, error))
    return {std::nullopt, Readiness::unknown, "the printer's state could not be read (" + errorText(error) + ")"};
  return readinessOf(info[0].Attributes, info[0].Status);
}

// What a job's state says of it: done, failed with a reason, or still on its
// way (empty reason).
struct JobState {
  bool done = false;
  bool failed = false;
  std::string reason;
  bool partlySent = true;  // with failed: some of it reached the printer, as far as the spooler knows
};

JobState jobStateOf(const JOB_INFO_1W& job) {
  const DWORD s = job.Status;
  // Deleted or cancelled in the queue (someone pressed Cancel, or the
  // spooler gave up): what printed of it is all there will be. A job that
  // is removed once complete is done.
  if ((s & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) && !(s & (JOB_STATUS_COMPLETE | JOB_STATUS_PRINTED)))
    return {false, true, "the slip was cancelled in the printer queue", job.PagesPrinted > 0};
  const DWORD errors = JOB_STATUS_ERROR | JOB_STATUS_OFFLINE | JOB_STATUS_PAPEROUT | JOB_STATUS_BLOCKED_DEVQ |
                       JOB_STATUS_USER_INTERVENTION;
  if (s & errors) {
    // The port monitor's own words come first; they say more than the bits.
    std::string what;
    if (job.pStatus && *job.pStatus)
      what = narrow(job.pStatus);
    else if (s & JOB_STATUS_PAPEROUT)
      what = reasons::paperOut;
    else if (s & JOB_STATUS_OFFLINE)
      what = reasons::offline;
    else if (s & JOB_STATUS_USER_INTERVENTION)
      what = "printer needs attention";
    else if (s & JOB_STATUS_BLOCKED_DEVQ)
      what = "the printer cannot take the job";
    else
      what = reasons::printerError;
    return {false, true, what + ": the slip is still in the printer queue"};
  }
  if (s & (JOB_STATUS_COMPLETE | JOB_STATUS_PRINTED)) return {true, false, {}};
  return {};
}

}  // namespace

const Table& winspool() {
  static const Table table{lazyOpenPrinterW,      lazyClosePrinter,   lazyStartDocPrinterW, lazyEndDocPrinter,
                           lazyStartPagePrinter,  lazyEndPagePrinter, lazyWritePrinter,     lazyEnumPrintersW,
                           lazyGetPrinterDriverW, lazyGetPrinterW,    lazyGetJobW,          lazyAbortPrinter};
  return table;
}

PrinterStatus readinessOf(DWORD attributes, DWORD status) {
  // Most specific first: what a waiter can fix before what they can only report.
  struct Bit {
    DWORD bits;
    std::string_view reason;
  };
  static const Bit notReady[] = {
      {PRINTER_STATUS_PAPER_OUT, reasons::paperOut},
      {PRINTER_STATUS_PAPER_JAM, "paper jam"},
      {PRINTER_STATUS_DOOR_OPEN, reasons::coverOpen},
      {PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE, reasons::offline},
      {PRINTER_STATUS_PAUSED, "printer paused"},
      {PRINTER_STATUS_ERROR, reasons::printerError},
  };
  // States that do not stop a slip from printing.
  static const Bit warnings[] = {
      {PRINTER_STATUS_PAPER_PROBLEM, "paper problem"},
      {PRINTER_STATUS_USER_INTERVENTION, "printer needs attention"},
      {PRINTER_STATUS_OUTPUT_BIN_FULL, "output tray full"},
      {PRINTER_STATUS_NO_TONER, "out of toner"},
      {PRINTER_STATUS_TONER_LOW, "toner low"},
  };
  if (attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) status |= PRINTER_STATUS_OFFLINE;
  for (const Bit& b : notReady)
    if (status & b.bits) return {std::nullopt, Readiness::notReady, std::string(b.reason)};
  for (const Bit& b : warnings)
    if (status & b.bits) return {std::nullopt, Readiness::ready, std::string(b.reason)};
  return {std::nullopt, Readiness::ready, {}};
}

std::string errorText(DWORD code) {
  wchar_t buf[300];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 300, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
  if (n == 0) return "winapi error #" + itoa(code);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
  return narrow(std::wstring_view(buf, n));
}

namespace {

struct JobSent {
  DWORD job = 0;  // as StartDocPrinterW returned it
  Error error;
  bool anyWritten = false;
};

// One job with the whole slip on an open printer: StartDocPrinterW,
// StartPagePrinter, WritePrinter, EndPagePrinter, EndDocPrinter (the last
// four only once the job started and `mayStart` let it). A failed write
// still ends the page and the job; the spooler keeps what it took.
JobSent sendJob(const Table& t, HANDLE h, const std::string& printer, std::string_view data, const SendGate& mayStart) {
  const std::string q = quoteText(printer);
  wchar_t docName[] = L"Kelmor";
  wchar_t raw[] = L"RAW";
  wchar_t xpsPass[] = L"XPS_PASS";
  DOC_INFO_1W doc{docName, nullptr, xpsDriver(t, h) ? xpsPass : raw};
  JobSent sent;
  sent.job = t.startDocPrinter(h, 1, reinterpret_cast<LPBYTE>(&doc));
  if (!sent.job) {
    sent.error = "printer " + q + " did not start (" + errorText(GetLastError()) + ")";
    return sent;
  }
  // Nothing has gone out yet. A print that nobody waits for any more (the
  // spooler took too long to get here) sends nothing, and its empty job
  // leaves the queue.
  if (mayStart && !mayStart()) {
    t.abortPrinter(h);
    sent.error = "printer " + q + ": the slip was not sent";
    return sent;
  }
  t.startPagePrinter(h);
  DWORD written = 0;
  // One write with the whole slip; the spooler gets the caller's bytes as they are.
  BOOL ok = t.writePrinter(h, const_cast<char*>(data.data()), DWORD(data.size()), &written);
  DWORD error = GetLastError();
  t.endPagePrinter(h);
  if (!ok || written != data.size())
    sent.error = "printer " + q + ": could not send the slip (" + errorText(error) + ")";
  sent.anyWritten = written > 0;
  t.endDocPrinter(h);
  return sent;
}

}  // namespace

Error rawPrint(const Table& t, const std::string& printer, std::string_view data, const SendGate& mayStart) {
  if (data.size() > MAXDWORD) return std::string("invalid argument");
  std::wstring listed;
  if (Error e = listedName(t, printer, listed)) return e;
  OpenedPrinter h(t);
  if (!h.open(listed)) return notFound(printer, GetLastError());
  return sendJob(t, h.get(), printer, data, mayStart).error;
}

PrinterStatus printerStatus(const Table& t, const std::string& printer) {
  std::wstring listed;
  if (Error e = listedName(t, printer, listed)) return {e, Readiness::unknown, {}};
  OpenedPrinter h(t);
  if (!h.open(listed)) return {notFound(printer, GetLastError()), Readiness::unknown, {}};
  return askPrinter(t, h.get());
}

PrintResult rawPrintConfirmed(const Table& t, const std::string& printer, std::string_view data,
                              std::chrono::milliseconds wait, const SendGate& mayStart) {
  using clock = std::chrono::steady_clock;
  if (data.size() > MAXDWORD) return {Outcome::failed, "invalid argument", false};
  std::wstring listed;
  if (Error e = listedName(t, printer, listed)) return {Outcome::failed, *e, false};
  OpenedPrinter h(t);
  if (!h.open(listed)) return {Outcome::failed, notFound(printer, GetLastError()), false};
  // A printer that is not ready gets nothing; one whose state cannot be read
  // gets the job, as it would without asking.
  PrinterStatus state = askPrinter(t, h.get());
  if (state.state == Readiness::notReady) return {Outcome::failed, state.reason, false};
  const std::string warning = state.state == Readiness::ready ? state.reason : std::string();

  JobSent sent = sendJob(t, h.get(), printer, data, mayStart);
  if (sent.error) return {Outcome::failed, *sent.error, sent.anyWritten};
  const DWORD job = sent.job;
  DWORD error = 0;

  // The job as the spooler shows it, until it is done with it. A fast job
  // can be gone before the first look: gone counts as done.
  const auto deadline =
      clock::now() + std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(maxConfirmWait));
  std::string lastWords;
  // A RAW job counts its page printed only once all of it went out: one
  // seen printing may have sent part of the slip, whatever it counts.
  bool seenPrinting = false;
  for (;;) {
    std::vector<JOB_INFO_1W> info;
    auto query = [&](LPBYTE out, DWORD size, LPDWORD needed) { return t.getJob(h.get(), job, 1, out, size, needed); };
    if (!queryRecord(query, info, error)) {
      if (error == ERROR_INVALID_PARAMETER) return {Outcome::sent, warning, true};
      return {Outcome::unknown, "the job could not be followed (" + errorText(error) + ")", true};
    }
    seenPrinting = seenPrinting || (info[0].Status & JOB_STATUS_PRINTING);
    JobState s = jobStateOf(info[0]);
    if (s.failed) return {Outcome::failed, s.reason, s.partlySent || seenPrinting};
    if (s.done) return {Outcome::sent, warning, true};
    // Words of the port monitor without an error bit: kept for the answer.
    lastWords = info[0].pStatus && *info[0].pStatus ? narrow(info[0].pStatus) : std::string();
    if (info[0].Status & JOB_STATUS_PAUSED) lastWords = "paused";
    const auto now = clock::now();
    if (now >= deadline) break;
    // Windows' own sleep: the C++ library's woke early under load in Wine.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    Sleep(DWORD(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(150), left).count()));
  }
  return {Outcome::unknown,
          "the job is still in the printer queue" + (lastWords.empty() ? std::string() : " (" + lastWords + ")"), true};
}

PrinterList listPrinters(const Table& t) {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, returned = 0;
  t.enumPrinters(flags, nullptr, 4, nullptr, 0, &needed, &returned);
  if (needed == 0) return {};
  std::vector<PRINTER_INFO_4W> buffer((needed + sizeof(PRINTER_INFO_4W) - 1) / sizeof(PRINTER_INFO_4W));
  returned = 0;
  if (!t.enumPrinters(flags, nullptr, 4, reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed, &returned))
    return {{}, "could not list printers (" + errorText(GetLastError()) + ")"};
  PrinterList list;
  for (DWORD i = 0; i < returned && i < buffer.size(); ++i) {
    const wchar_t* name = buffer[i].pPrinterName;
    list.names.push_back(name ? narrow(name) : std::string());
  }
  return list;
}

}  // namespace spooler

PrinterList listPrinters() { return spooler::listPrinters(spooler::winspool()); }

Error rawPrint(const std::string& printer, std::string_view data, const SendGate& mayStart) {
  return spooler::rawPrint(spooler::winspool(), printer, data, mayStart);
}

PrinterStatus printerStatus(const std::string& printer) { return spooler::printerStatus(spooler::winspool(), printer); }

PrintResult rawPrintConfirmed(const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                              const SendGate& mayStart) {
  return spooler::rawPrintConfirmed(spooler::winspool(), printer, data, wait, mayStart);
}

}  // namespace kc
