// Stand-in for the Windows spooler on other systems: CUPS. Its queues are the
// printer list, and a RAW job is a job of the raw format. libcups is loaded
// on first use and each function looked up once, as winspool.drv is on
// Windows; a process that never prints does not carry the library.
#include <cups/cups.h>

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
};

// The functions, bound on first use; false with `error` when one is missing.
bool bind(Cups& c, std::string& error) {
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
#undef KC_BIND
  return true;
}

std::string lastErrorText(const Cups& c) {
  const char* s = c.lastErrorString();
  return s && *s ? s : "cups error #" + std::to_string(int(c.lastError()));
}

bool failed(ipp_status_t s) { return s > IPP_STATUS_OK_EVENTS_COMPLETE; }

}  // namespace

PrinterList listPrinters() {
  Cups c;
  std::string error;
  if (!bind(c, error)) return {{}, "could not list printers (" + error + ")"};
  ipp_t* request = c.newRequest(IPP_OP_CUPS_GET_PRINTERS);
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = c.doRequest(CUPS_HTTP_DEFAULT, request, "/");
  ipp_status_t status = c.lastError();
  if (!response || failed(status)) {
    if (response) c.deleteIpp(response);
    // No queues at all, or no scheduler to ask: as with a stopped spooler,
    // an empty list.
    if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) return {};
    return {{}, "could not list printers (" + lastErrorText(c) + ")"};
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

Error rawPrint(const std::string& printer, std::string_view data) {
  if (printer.find('\0') != std::string::npos) return std::string("invalid argument");
  const std::string q = quoteText(printer);
  Cups c;
  std::string error;
  if (!bind(c, error)) return "printer " + q + " not found on this computer (" + error + ")";

  // "Open": the queue must exist.
  std::string uri = "ipp://localhost/printers/" + percentEncode(printer, "-._~");
  ipp_t* request = c.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  c.addString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
  ipp_t* response = c.doRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response) c.deleteIpp(response);
  if (!response || failed(c.lastError()))
    return "printer " + q + " not found on this computer (" + lastErrorText(c) + ")";

  int job = c.createJob(CUPS_HTTP_DEFAULT, printer.c_str(), "Kelmor", 0, nullptr);
  if (job == 0) return "printer " + q + " did not start (" + lastErrorText(c) + ")";

  // One document of the raw format with the whole slip, sent as it is.
  bool ok =
      c.startDocument(CUPS_HTTP_DEFAULT, printer.c_str(), job, "Kelmor", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE;
  std::string writeError;
  if (ok) {
    ok = c.writeRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()) == HTTP_STATUS_CONTINUE;
    if (!ok) writeError = lastErrorText(c);
    ipp_status_t finished = c.finishDocument(CUPS_HTTP_DEFAULT, printer.c_str());
    if (ok && failed(finished)) ok = false;
  }
  if (!ok) {
    if (writeError.empty()) writeError = lastErrorText(c);
    return "printer " + q + ": could not send the slip (" + writeError + ")";
  }
  return std::nullopt;
}

}  // namespace kc
