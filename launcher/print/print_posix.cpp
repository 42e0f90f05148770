// Stand-in for the Windows spooler on other systems: CUPS. Its queues are the
// printer list, and a RAW job is a job of the raw format. libcups is loaded
// on first use and each function looked up once, as winspool.drv is on
// Windows; a process that never prints does not carry the library.
#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "dynlib.h"
#include "print.h"
#include "text.h"

namespace kc {

namespace {

DynamicLibrary& cupsLibrary() {
  static DynamicLibrary lib("libcups.so.2");
  return lib;
}

struct Cups {
  decltype(&::ippNewRequest) newRequest;
  decltype(&::ippAddString) addString;
  decltype(&::ippDelete) deleteIpp;
  decltype(&::ippFirstAttribute) firstAttribute;
  decltype(&::ippNextAttribute) nextAttribute;
  decltype(&::ippGetName) getName;
  decltype(&::ippGetString) getString;
  decltype(&::cupsDoRequest) doRequest;
  decltype(&::cupsLastError) lastError;
  decltype(&::cupsLastErrorString) lastErrorString;
  decltype(&::cupsCreateJob) createJob;
  decltype(&::cupsStartDocument) startDocument;
  decltype(&::cupsWriteRequestData) writeRequestData;
  decltype(&::cupsFinishDocument) finishDocument;
  decltype(&::cupsCancelJob2) cancelJob;
  // A connection of the request's own, with a time limit.
  decltype(&::cupsServer) server;
  decltype(&::ippPort) port;
  decltype(&::cupsEncryption) encryption;
  decltype(&::httpConnect2) connect;
  decltype(&::httpSetTimeout) setTimeout;
  decltype(&::httpError) httpError;
  decltype(&::httpClose) close;
  // Printer and job states, bound only when asked for.
  decltype(&::ippAddStrings) addStrings;
  decltype(&::ippFindAttribute) findAttribute;
  decltype(&::ippGetCount) getCount;
  decltype(&::ippGetInteger) getInteger;
  decltype(&::ippGetBoolean) getBoolean;
};

// The functions, bound on first use; false with `error` when one is missing.
bool bind(Cups& c, std::string& error, bool states = false) {
#define KC_BIND(field, fn)                                            \
  {                                                                   \
    static LibraryFunction<decltype(&::fn)> proc(cupsLibrary(), #fn); \
    LoadFailure failure;                                              \
    c.field = proc.get(failure);                                      \
    if (!c.field) {                                                   \
      error = failure.text;                                           \
      return false;                                                   \
    }                                                                 \
  }
  KC_BIND(newRequest, ippNewRequest)
  KC_BIND(addString, ippAddString)
  KC_BIND(deleteIpp, ippDelete)
  KC_BIND(firstAttribute, ippFirstAttribute)
  KC_BIND(nextAttribute, ippNextAttribute)
  KC_BIND(getName, ippGetName)
  KC_BIND(getString, ippGetString)
  KC_BIND(doRequest, cupsDoRequest)
  KC_BIND(lastError, cupsLastError)
  KC_BIND(lastErrorString, cupsLastErrorString)
  KC_BIND(createJob, cupsCreateJob)
  KC_BIND(startDocument, cupsStartDocument)
  KC_BIND(writeRequestData, cupsWriteRequestData)
  KC_BIND(finishDocument, cupsFinishDocument)
  KC_BIND(cancelJob, cupsCancelJob2)
  KC_BIND(server, cupsServer)
  KC_BIND(port, ippPort)
  KC_BIND(encryption, cupsEncryption)
  KC_BIND(connect, httpConnect2)
  KC_BIND(setTimeout, httpSetTimeout)
  KC_BIND(httpError, httpError)
  KC_BIND(close, httpClose)
  if (states) {
    KC_BIND(addStrings, ippAddStrings)
    KC_BIND(findAttribute, ippFindAttribute)
    KC_BIND(getCount, ippGetCount)
    KC_BIND(getInteger, ippGetInteger)
    KC_BIND(getBoolean, ippGetBoolean)
  }
#undef KC_BIND
  return true;
}

// How long the scheduler may take to accept a connection, and then to
// answer each request or take each piece of a slip. A local scheduler
// answers in milliseconds; one that hangs would otherwise hold the page's
// request for a minute or more.
constexpr int schedulerConnectMs = 2000;
constexpr double schedulerTimeoutSeconds = 5.0;
const std::string noAnswer = "the print scheduler did not answer";

// One connection to the scheduler, for the requests of one call.
class Scheduler {
 public:
  explicit Scheduler(const Cups& c) : c_(c) {
    errno = 0;
    http_ = c.connect(c.server(), c.port(), nullptr, AF_UNSPEC, c.encryption(), 1, schedulerConnectMs, nullptr);
    if (http_) c.setTimeout(http_, schedulerTimeoutSeconds, nullptr, nullptr);
    connectErrno_ = errno;
  }
  ~Scheduler() {
    if (http_) c_.close(http_);
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  http_t* http() const { return http_; }
  // No scheduler listens, as with a stopped spooler (not one that hangs).
  bool absent() const { return !http_ && connectErrno_ != ETIMEDOUT; }
  // What went wrong with the last request: its time ran out, or what the
  // scheduler said; never a system text left over from something else.
  std::string errorText() const {
    if (!http_ || c_.httpError(http_) == ETIMEDOUT)
      return http_ || connectErrno_ == ETIMEDOUT ? noAnswer : "no print scheduler";
    const char* s = c_.lastErrorString();
    if (s && *s && std::strcmp(s, std::strerror(0)) != 0) return s;
    return "cups error #" + std::to_string(int(c_.lastError()));
  }

 private:
  const Cups& c_;
  http_t* http_ = nullptr;
  int connectErrno_ = 0;
};

bool failed(ipp_status_t s) { return s > IPP_STATUS_OK_EVENTS_COMPLETE; }

std::string printerUri(const std::string& printer) {
  return "ipp://localhost/printers/" + percentEncode(printer, "-._~");
}

std::string notFound(const std::string& printer, const std::string& text) {
  return "printer " + quoteText(printer) + " not found on this computer (" + text + ")";
}

// A queue that could not be asked for is not one that is missing.
std::string notAsked(const Cups& c, const Scheduler& s, const std::string& printer) {
  if (s.http() && c.httpError(s.http()) != ETIMEDOUT && c.lastError() == IPP_STATUS_ERROR_NOT_FOUND)
    return notFound(printer, s.errorText());
  return "printer " + quoteText(printer) + " could not be looked up (" + s.errorText() + ")";
}

// One raw job with the whole slip, as it is; `job` is its id once created,
// `wrote` whether any of the slip may have reached the scheduler (once the
// document began: a write that fails halfway may leave a part that prints,
// so such a slip is never sent again as if nothing went), `unanswered`
// whether the whole slip went and the scheduler's answer to it did not come
// (it may print). `mayStart` is asked once the job is created; when it
// refuses, the empty job is cancelled.
Error sendJob(const Cups& c, const Scheduler& s, const std::string& printer, std::string_view data, int& job,
              bool& wrote, const SendGate& mayStart, bool* unanswered = nullptr) {
  const std::string q = quoteText(printer);
  job = c.createJob(s.http(), printer.c_str(), "Kelmor", 0, nullptr);
  if (job == 0) return "printer " + q + " did not start (" + s.errorText() + ")";
  if (mayStart && !mayStart()) {
    (void)c.cancelJob(s.http(), printer.c_str(), job, 0);
    return "printer " + q + ": the slip was not sent";
  }

  bool ok = c.startDocument(s.http(), printer.c_str(), job, "Kelmor", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE;
  std::string writeError;
  if (ok) {
    wrote = true;
    ok = c.writeRequestData(s.http(), data.data(), data.size()) == HTTP_STATUS_CONTINUE;
    if (!ok) writeError = s.errorText();
    ipp_status_t finished = c.finishDocument(s.http(), printer.c_str());
    // On a timeout the status is Create-Job's, left over: only the
    // connection tells that Send-Document went unanswered.
    if (ok && c.httpError(s.http()) == ETIMEDOUT) {
      if (unanswered) *unanswered = true;
      return "printer " + q + ": the print scheduler did not answer once the slip was sent to it: it may have printed";
    }
    if (ok && failed(finished)) ok = false;
  }
  if (!ok) {
    if (writeError.empty()) writeError = s.errorText();
    return "printer " + q + ": could not send the slip (" + writeError + ")";
  }
  return std::nullopt;
}

// A queue as the scheduler shows it.
struct Queue {
  int state = 0;  // printer-state: 3 idle, 4 processing, 5 stopped; 0 not told
  bool accepting = true;
  std::vector<std::string> reasons;  // printer-state-reasons
  std::string message;               // printer-state-message
};

// A keyword's severity suffix, taken off: "-warning" does not stop printing,
// "-report" and "-error" (and none) do.
bool warningOnly(std::string& keyword) {
  for (std::string_view suffix : {"-warning", "-report", "-error"}) {
    if (keyword.size() > suffix.size() && keyword.compare(keyword.size() - suffix.size(), suffix.size(), suffix) == 0) {
      keyword.resize(keyword.size() - suffix.size());
      return suffix == "-warning";
    }
  }
  return false;
}

// What stops a slip, most specific first, and what only goes with it.
struct Words {
  std::string_view keyword, reason;
};
constexpr Words faults[] = {
    {"media-empty", reasons::paperOut}, {"media-needed", reasons::paperOut}, {"media-jam", "paper jam"},
    {"cover-open", reasons::coverOpen}, {"door-open", reasons::coverOpen},   {"interlock-open", reasons::coverOpen},
    {"offline", reasons::offline},      {"shutdown", reasons::offline},      {"paused", "printer paused"},
};
constexpr Words warnings[] = {
    {"media-low", reasons::paperNearEnd},
    {"toner-low", "toner low"},
    {"marker-supply-low", "toner low"},
    {"media-empty", reasons::paperNearEnd},  // a sensor that only warns
};

// The fault that stops the queue's slips now, if any.
std::string faultOf(const Queue& q) {
  std::vector<std::string> stopping;
  for (std::string k : q.reasons)
    if (!warningOnly(k)) stopping.push_back(k);
  for (const Words& w : faults)
    if (std::find(stopping.begin(), stopping.end(), w.keyword) != stopping.end()) return std::string(w.reason);
  if (q.state == IPP_PSTATE_STOPPED) {
    std::string reason = "printer stopped";
    if (!q.message.empty()) reason += " (" + q.message + ")";
    return reason;
  }
  return {};
}

PrinterStatus readinessOf(const Queue& q) {
  if (q.state == 0) return {std::nullopt, Readiness::unknown, "the printer's state could not be read"};
  if (std::string fault = faultOf(q); !fault.empty()) return {std::nullopt, Readiness::notReady, fault};
  if (!q.accepting) return {std::nullopt, Readiness::notReady, "printer not accepting jobs"};
  for (std::string k : q.reasons) {
    if (!warningOnly(k)) continue;
    for (const Words& w : warnings)
      if (k == w.keyword) return {std::nullopt, Readiness::ready, std::string(w.reason)};
  }
  return {std::nullopt, Readiness::ready, {}};
}

// Get-Printer-Attributes for the queue's state: the message printing gives
// when there is no such queue.
Error askQueue(const Cups& c, const Scheduler& s, const std::string& printer, Queue& q) {
  static const char* const wanted[] = {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs",
                                       "printer-state-message"};
  std::string uri = printerUri(printer);
  ipp_t* request = c.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  c.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr, wanted);
  ipp_t* response = c.doRequest(s.http(), request, "/");
  if (!response || failed(c.lastError())) {
    if (response) c.deleteIpp(response);
    return notAsked(c, s, printer);
  }
  q = {};
  if (ipp_attribute_t* a = c.findAttribute(response, "printer-state", IPP_TAG_ENUM)) q.state = c.getInteger(a, 0);
  if (ipp_attribute_t* a = c.findAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN))
    q.accepting = c.getBoolean(a, 0) != 0;
  if (ipp_attribute_t* a = c.findAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) {
    for (int i = 0; i < c.getCount(a); ++i) {
      const char* k = c.getString(a, i, nullptr);
      if (k && std::string_view(k) != "none") q.reasons.push_back(k);
    }
  }
  if (ipp_attribute_t* a = c.findAttribute(response, "printer-state-message", IPP_TAG_TEXT)) {
    const char* m = c.getString(a, 0, nullptr);
    if (m) q.message = m;
  }
  c.deleteIpp(response);
  return std::nullopt;
}

// Get-Job-Attributes: the job's state (IPP_JSTATE_*), 0 for a job the
// scheduler no longer holds, -1 when it could not be asked (`error`).
int askJob(const Cups& c, const Scheduler& s, int job, std::string& error) {
  std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ipp_t* request = c.newRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
  ipp_t* response = c.doRequest(s.http(), request, "/");
  ipp_status_t status = c.lastError();
  int state = -1;
  if (response && !failed(status)) {
    ipp_attribute_t* a = c.findAttribute(response, "job-state", IPP_TAG_ENUM);
    if (a) state = c.getInteger(a, 0);
  } else if (status == IPP_STATUS_ERROR_NOT_FOUND && c.httpError(s.http()) != ETIMEDOUT) {
    state = 0;
  }
  if (state < 0) error = s.errorText();
  if (response) c.deleteIpp(response);
  return state;
}

}  // namespace

PrinterStatus printerStatus(const std::string& printer) {
  if (printer.find('\0') != std::string::npos) return {std::string("invalid argument"), Readiness::unknown, {}};
  Cups c;
  std::string error;
  if (!bind(c, error, true)) return {notFound(printer, error), Readiness::unknown, {}};
  Scheduler s(c);
  if (s.absent()) return {notFound(printer, s.errorText()), Readiness::unknown, {}};
  Queue q;
  if (Error e = askQueue(c, s, printer, q)) return {e, Readiness::unknown, {}};
  return readinessOf(q);
}

// Scheduler requests: Get-Printer-Attributes (state); then, when ready,
// Create-Job, Send-Document with the whole slip, and every 150 ms
// Get-Job-Attributes with, while the job waits, Get-Printer-Attributes, until
// the job is done with, the queue holds it back or the wait ends.
PrintResult rawPrintConfirmed(const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                              const SendGate& mayStart) {
  using clock = std::chrono::steady_clock;
  if (printer.find('\0') != std::string::npos) return {Outcome::failed, "invalid argument", false};
  Cups c;
  std::string error;
  if (!bind(c, error, true)) return {Outcome::failed, notFound(printer, error), false};
  Scheduler s(c);
  if (s.absent()) return {Outcome::failed, notFound(printer, s.errorText()), false};
  Queue q;
  if (Error e = askQueue(c, s, printer, q)) return {Outcome::failed, *e, false};
  PrinterStatus st = readinessOf(q);
  if (st.state == Readiness::notReady) return {Outcome::failed, st.reason, false};
  const std::string warning = st.state == Readiness::ready ? st.reason : std::string();

  int job = 0;
  bool wrote = false, unanswered = false;
  if (Error e = sendJob(c, s, printer, data, job, wrote, mayStart, &unanswered))
    return {unanswered ? Outcome::unknown : Outcome::failed, *e, wrote};

  const auto deadline =
      clock::now() + std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(maxConfirmWait));
  const std::string stillQueued = ": the slip is still in the printer queue";
  for (;;) {
    int state = askJob(c, s, job, error);
    switch (state) {
      case -1: return {Outcome::unknown, "the job could not be followed (" + error + ")", true};
      // A scheduler that keeps no history forgets a job once done with it.
      case 0:
      case IPP_JSTATE_COMPLETED: return {Outcome::sent, warning, true};
      case IPP_JSTATE_CANCELED: return {Outcome::failed, "the job was cancelled in the printer queue", true};
      case IPP_JSTATE_ABORTED:
        return {Outcome::failed, std::string(reasons::printerError) + ": the printer queue gave up the slip", true};
      default: break;
    }
    // A job that waits on a stopped or faulty queue stays there.
    Queue now;
    std::string fault;
    if (!askQueue(c, s, printer, now)) fault = faultOf(now);
    if (state == IPP_JSTATE_STOPPED && fault.empty()) fault = "job stopped";
    if (!fault.empty()) return {Outcome::failed, fault + stillQueued, true};
    const auto t = clock::now();
    if (t >= deadline)
      return {Outcome::unknown,
              std::string("the job is ") + (state == IPP_JSTATE_HELD ? "held" : "still") + " in the printer queue",
              true};
    std::this_thread::sleep_for(std::min<clock::duration>(std::chrono::milliseconds(150), deadline - t));
  }
}

PrinterList listPrinters() {
  Cups c;
  std::string error;
  if (!bind(c, error)) return {{}, "could not list printers (" + error + ")"};
  // No scheduler to ask: as with a stopped spooler, an empty list.
  Scheduler s(c);
  if (s.absent()) return {};
  ipp_t* request = c.newRequest(IPP_OP_CUPS_GET_PRINTERS);
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = c.doRequest(s.http(), request, "/");
  ipp_status_t status = c.lastError();
  if (!response || failed(status)) {
    if (response) c.deleteIpp(response);
    // No queues at all: an empty list. A scheduler that did not answer is
    // no answer.
    const bool answered = s.http() && c.httpError(s.http()) != ETIMEDOUT;
    if (answered && status == IPP_STATUS_ERROR_NOT_FOUND) return {};
    return {{}, "could not list printers (" + s.errorText() + ")"};
  }
  PrinterList list;
  for (ipp_attribute_t* a = c.firstAttribute(response); a; a = c.nextAttribute(response)) {
    const char* name = c.getName(a);
    if (!name || std::string_view(name) != "printer-name") continue;
    const char* value = c.getString(a, 0, nullptr);
    list.names.push_back(value ? value : "");
  }
  c.deleteIpp(response);
  return list;
}

Error rawPrint(const std::string& printer, std::string_view data, const SendGate& mayStart) {
  if (printer.find('\0') != std::string::npos) return std::string("invalid argument");
  const std::string q = quoteText(printer);
  Cups c;
  std::string error;
  if (!bind(c, error)) return "printer " + q + " not found on this computer (" + error + ")";
  Scheduler s(c);
  if (s.absent()) return notFound(printer, s.errorText());

  // "Open": the queue must exist.
  std::string uri = printerUri(printer);
  ipp_t* request = c.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = c.doRequest(s.http(), request, "/");
  if (response) c.deleteIpp(response);
  if (!response || failed(c.lastError())) return notAsked(c, s, printer);

  int job = 0;
  bool wrote = false;
  return sendJob(c, s, printer, data, job, wrote, mayStart);
}

}  // namespace kc
