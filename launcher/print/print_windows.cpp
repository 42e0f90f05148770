// Printing through the Windows spooler: RAW jobs and the printer list.
#include "print_windows.h"

#include <vector>

#include "dynlib.h"
#include "text.h"
#include "wintext.h"

namespace kc {
namespace spooler {

namespace {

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

#undef KC_LAZY

#ifndef PRINTER_DRIVER_XPS
#define PRINTER_DRIVER_XPS 0x00000002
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

}  // namespace

const Table& winspool() {
  static const Table table{lazyOpenPrinterW,  lazyClosePrinter,     lazyStartDocPrinterW,
                           lazyEndDocPrinter, lazyStartPagePrinter, lazyEndPagePrinter,
                           lazyWritePrinter,  lazyEnumPrintersW,    lazyGetPrinterDriverW};
  return table;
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

Error rawPrint(const Table& t, const std::string& printer, std::string_view data) {
  auto name = widen(printer);
  if (!name || data.size() > MAXDWORD) return std::string("invalid argument");
  const std::string q = quoteText(printer);

  // Only a printer the spooler lists now is opened: any other name, such as
  // \\host\queue, would have the spooler connect to that host as the
  // user. Names compare as the spooler compares them, ignoring letter case.
  std::wstring listed;
  for (const std::string& n : listPrinters(t).names) {
    auto w = widen(n);
    if (w && CompareStringOrdinal(w->c_str(), -1, name->c_str(), -1, TRUE) == CSTR_EQUAL) {
      listed = *w;
      break;
    }
  }
  if (listed.empty())
    return "printer " + q + " not found on this computer (" + errorText(ERROR_INVALID_PRINTER_NAME) + ")";

  HANDLE h = nullptr;
  if (!t.openPrinter(listed.data(), &h, nullptr))
    return "printer " + q + " not found on this computer (" + errorText(GetLastError()) + ")";

  wchar_t docName[] = L"Kelmor";
  wchar_t raw[] = L"RAW";
  wchar_t xpsPass[] = L"XPS_PASS";
  DOC_INFO_1W doc{docName, nullptr, xpsDriver(t, h) ? xpsPass : raw};
  if (!t.startDocPrinter(h, 1, reinterpret_cast<LPBYTE>(&doc))) {
    DWORD error = GetLastError();
    t.closePrinter(h);
    return "printer " + q + " did not start (" + errorText(error) + ")";
  }

  t.startPagePrinter(h);
  DWORD written = 0;
  // One write with the whole slip; the spooler gets the caller's bytes as they are.
  BOOL ok = t.writePrinter(h, const_cast<char*>(data.data()), DWORD(data.size()), &written);
  DWORD error = GetLastError();
  t.endPagePrinter(h);
  Error result;
  if (!ok || written != data.size()) result = "printer " + q + ": could not send the slip (" + errorText(error) + ")";
  t.endDocPrinter(h);
  t.closePrinter(h);
  return result;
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

Error rawPrint(const std::string& printer, std::string_view data) {
  return spooler::rawPrint(spooler::winspool(), printer, data);
}

}  // namespace kc
