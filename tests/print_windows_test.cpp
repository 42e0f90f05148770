// The spooler side with a table of recording functions in place of
// winspool.drv, and the real table's lazy binding. Windows only.
#include "print_windows.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "text.h"
#include "wintext.h"

namespace kc::spooler {
namespace {

// What the fake spooler does and what it saw.
struct Script {
  BOOL open = TRUE;
  DWORD openError = 0;
  DWORD startDoc = 7;
  DWORD startDocError = 0;
  BOOL write = TRUE;
  DWORD writeError = 0;
  long shortBy = 0;  // bytes reported as not written
  // EnumPrintersW: the size the first call reports, whether the second fails,
  // and the names it returns.
  DWORD enumNeeded = 0;
  bool enumFails = false;
  DWORD enumError = 0;
  std::vector<std::wstring> names;
  // GetPrinterDriverW: the driver's attributes, or a query that fails.
  enum class Driver { Classic, Xps, QueryFails } driver = Driver::Classic;

  std::vector<std::string> calls;
  std::wstring openedName;
  bool openDefaultsNull = false;
  DWORD docLevel = 0;
  std::wstring docName, datatype;
  bool outputFileNull = false;
  const void* writtenFrom = nullptr;
  DWORD writtenSize = 0;
  std::vector<HANDLE> handles;
  std::vector<DWORD> enumFlags, enumLevels, enumSizes;
  bool enumNameNull = true;
  std::vector<DWORD> driverLevels;
  bool driverEnvironmentNull = true;
};

Script* script = nullptr;
const HANDLE fakeHandle = reinterpret_cast<HANDLE>(0x4b4c);

BOOL WINAPI fakeOpen(LPWSTR name, LPHANDLE h, LPPRINTER_DEFAULTSW defaults) {
  script->calls.push_back("OpenPrinterW");
  script->openedName = name;
  script->openDefaultsNull = defaults == nullptr;
  if (!script->open) {
    SetLastError(script->openError);
    return FALSE;
  }
  *h = fakeHandle;
  return TRUE;
}

BOOL WINAPI fakeClose(HANDLE h) {
  script->calls.push_back("ClosePrinter");
  script->handles.push_back(h);
  SetLastError(ERROR_INVALID_FUNCTION);  // must not leak into messages
  return TRUE;
}

DWORD WINAPI fakeStartDoc(HANDLE h, DWORD level, LPBYTE info) {
  script->calls.push_back("StartDocPrinterW");
  script->handles.push_back(h);
  script->docLevel = level;
  auto* doc = reinterpret_cast<DOC_INFO_1W*>(info);
  script->docName = doc->pDocName ? doc->pDocName : L"(null)";
  script->outputFileNull = doc->pOutputFile == nullptr;
  script->datatype = doc->pDatatype ? doc->pDatatype : L"(null)";
  if (!script->startDoc) SetLastError(script->startDocError);
  return script->startDoc;
}

BOOL WINAPI fakeEndDoc(HANDLE h) {
  script->calls.push_back("EndDocPrinter");
  script->handles.push_back(h);
  SetLastError(ERROR_INVALID_FUNCTION);
  return TRUE;
}

BOOL WINAPI fakeStartPage(HANDLE h) {
  script->calls.push_back("StartPagePrinter");
  script->handles.push_back(h);
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;  // ignored: the write goes ahead
}

BOOL WINAPI fakeEndPage(HANDLE h) {
  script->calls.push_back("EndPagePrinter");
  script->handles.push_back(h);
  SetLastError(ERROR_INVALID_FUNCTION);
  return TRUE;
}

BOOL WINAPI fakeWrite(HANDLE h, LPVOID data, DWORD size, LPDWORD written) {
  script->calls.push_back("WritePrinter");
  script->handles.push_back(h);
  script->writtenFrom = data;
  script->writtenSize = size;
  *written = DWORD(long(size) - script->shortBy);
  SetLastError(script->writeError);
  return script->write;
}

BOOL WINAPI fakeEnum(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                     LPDWORD returned) {
  script->calls.push_back("EnumPrintersW");
  script->enumFlags.push_back(flags);
  script->enumLevels.push_back(level);
  script->enumSizes.push_back(size);
  if (name) script->enumNameNull = false;
  // The records first, then the texts they point to.
  DWORD count = DWORD(script->names.size());
  DWORD bytes = count * sizeof(PRINTER_INFO_4W);
  for (auto& n : script->names) bytes += DWORD((n.size() + 1) * sizeof(wchar_t));
  if (!buffer) {
    *needed = script->enumNeeded ? script->enumNeeded : 0;
    if (script->enumNeeded) *needed = bytes;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (script->enumFails || size < bytes) {
    SetLastError(script->enumError);
    return FALSE;
  }
  auto* records = reinterpret_cast<PRINTER_INFO_4W*>(buffer);
  auto* text = reinterpret_cast<wchar_t*>(buffer + count * sizeof(PRINTER_INFO_4W));
  for (DWORD i = 0; i < count; ++i) {
    records[i] = {};
    records[i].pPrinterName = text;
    std::wmemcpy(text, script->names[i].c_str(), script->names[i].size() + 1);
    text += script->names[i].size() + 1;
  }
  *returned = count;
  return TRUE;
}

BOOL WINAPI fakeGetDriver(HANDLE h, LPWSTR environment, DWORD level, LPBYTE info, DWORD size, LPDWORD needed) {
  script->calls.push_back("GetPrinterDriverW");
  script->handles.push_back(h);
  script->driverLevels.push_back(level);
  if (environment) script->driverEnvironmentNull = false;
  if (script->driver == Script::Driver::QueryFails) {
    *needed = 0;
    SetLastError(ERROR_UNKNOWN_PRINTER_DRIVER);
    return FALSE;
  }
  // The record, then room for its texts, as the spooler lays them out.
  const DWORD bytes = sizeof(DRIVER_INFO_8W) + 64;
  *needed = bytes;
  if (!info || size < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* d = reinterpret_cast<DRIVER_INFO_8W*>(info);
  *d = {};
  d->cVersion = script->driver == Script::Driver::Xps ? 4 : 3;
  d->dwPrinterDriverAttributes = script->driver == Script::Driver::Xps ? 0x2 | 0x1 : 0x1;  // XPS, package aware
  return TRUE;
}

const Table fakeTable{fakeOpen,    fakeClose, fakeStartDoc, fakeEndDoc,   fakeStartPage,
                      fakeEndPage, fakeWrite, fakeEnum,     fakeGetDriver};

class FakeSpooler : public ::testing::Test {
 protected:
  Script s;
  void SetUp() override {
    script = &s;
    // The printers the spooler lists; only these may be opened.
    s.enumNeeded = 1;
    s.names = {L"K\u00fcche", L"Kasse & Bar", L"Kasse", L"Nope\t1", L"\\\\server\\Bar"};
  }
  void TearDown() override { script = nullptr; }
};

const std::vector<std::string> fullOrder = {
    "EnumPrintersW",    "EnumPrintersW", "OpenPrinterW",   "GetPrinterDriverW", "GetPrinterDriverW", "StartDocPrinterW",
    "StartPagePrinter", "WritePrinter",  "EndPagePrinter", "EndDocPrinter",     "ClosePrinter"};

TEST_F(FakeSpooler, SuccessfulJob) {
  std::string data("\x1b@\x00\xff slip", 9);
  EXPECT_EQ(rawPrint(fakeTable, "Küche", data), std::nullopt);
  EXPECT_EQ(s.calls, fullOrder);
  EXPECT_EQ(s.openedName, L"K\u00fcche");
  EXPECT_TRUE(s.openDefaultsNull);
  EXPECT_EQ(s.docLevel, 1u);
  EXPECT_EQ(s.docName, L"Kelmor");
  EXPECT_TRUE(s.outputFileNull);
  EXPECT_EQ(s.datatype, L"RAW");
  // One write with the caller's bytes themselves, not a copy.
  EXPECT_EQ(s.writtenFrom, static_cast<const void*>(data.data()));
  EXPECT_EQ(s.writtenSize, data.size());
  for (HANDLE h : s.handles) EXPECT_EQ(h, fakeHandle);
}

TEST_F(FakeSpooler, FailedWriteStillEndsPageAndJob) {
  s.write = FALSE;
  s.writeError = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(rawPrint(fakeTable, "Kasse & Bar", "x"),
            "printer \"Kasse & Bar\": could not send the slip (" + errorText(ERROR_NOT_ENOUGH_MEMORY) + ")");
  EXPECT_EQ(s.calls, fullOrder);
}

TEST_F(FakeSpooler, ShortWriteFailsWithWhateverErrorIsSet) {
  s.shortBy = 1;
  s.writeError = ERROR_SUCCESS;
  EXPECT_EQ(rawPrint(fakeTable, "Kasse", "xy"),
            "printer \"Kasse\": could not send the slip (" + errorText(ERROR_SUCCESS) + ")");
  EXPECT_EQ(s.calls, fullOrder);
}

TEST_F(FakeSpooler, JobThatDidNotStartClosesThePrinter) {
  s.startDoc = 0;
  s.startDocError = ERROR_ACCESS_DENIED;
  EXPECT_EQ(rawPrint(fakeTable, "Kasse", "x"),
            "printer \"Kasse\" did not start (" + errorText(ERROR_ACCESS_DENIED) + ")");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"EnumPrintersW", "EnumPrintersW", "OpenPrinterW", "GetPrinterDriverW",
                                               "GetPrinterDriverW", "StartDocPrinterW", "ClosePrinter"}));
}

// The datatype follows the driver: bytes go unchanged through an XPS-class
// driver only as "XPS_PASS"; a classic driver, and one that cannot be asked,
// get "RAW".
TEST_F(FakeSpooler, DatatypeFollowsTheDriver) {
  struct Case {
    Script::Driver driver;
    const wchar_t* datatype;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> queryFailed = {
      "EnumPrintersW",    "EnumPrintersW", "OpenPrinterW",   "GetPrinterDriverW", "StartDocPrinterW",
      "StartPagePrinter", "WritePrinter",  "EndPagePrinter", "EndDocPrinter",     "ClosePrinter"};
  for (const Case& c :
       {Case{Script::Driver::Xps, L"XPS_PASS", fullOrder}, Case{Script::Driver::Classic, L"RAW", fullOrder},
        Case{Script::Driver::QueryFails, L"RAW", queryFailed}}) {
    s = {};
    SetUp();
    s.driver = c.driver;
    std::string data("\x1b@slip\x00", 7);
    EXPECT_EQ(rawPrint(fakeTable, "Kasse", data), std::nullopt);
    EXPECT_EQ(s.datatype, c.datatype);
    EXPECT_EQ(s.calls, c.calls);
    for (DWORD level : s.driverLevels) EXPECT_EQ(level, 8u);
    EXPECT_TRUE(s.driverEnvironmentNull);  // the running system's environment
    for (HANDLE h : s.handles) EXPECT_EQ(h, fakeHandle);
    EXPECT_EQ(s.writtenFrom, static_cast<const void*>(data.data()));
  }
}

TEST_F(FakeSpooler, UnknownPrinterMakesNoOtherCall) {
  s.open = FALSE;
  s.openError = ERROR_INVALID_PRINTER_NAME;
  EXPECT_EQ(rawPrint(fakeTable, "Nope\t1", "x"),
            "printer \"Nope\\t1\" not found on this computer (" + errorText(ERROR_INVALID_PRINTER_NAME) + ")");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"EnumPrintersW", "EnumPrintersW", "OpenPrinterW"}));
}

// A name the spooler does not list now, a UNC path to another computer above
// all, never reaches OpenPrinterW; a listed one in other letter case prints,
// opened under the spooler's own spelling.
TEST_F(FakeSpooler, OnlyListedPrintersAreOpened) {
  const std::string notListed[] = {"\\\\198.51.100.9\\p", "\\\\server\\Bar2", "Kasse ", "Kass", "Drucker"};
  for (const auto& name : notListed) {
    s.calls.clear();
    EXPECT_EQ(rawPrint(fakeTable, name, "x"), "printer " + quoteText(name) + " not found on this computer (" +
                                                  errorText(ERROR_INVALID_PRINTER_NAME) + ")");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"EnumPrintersW", "EnumPrintersW"})) << name;
  }
  s.names.clear();  // no printers at all
  s.enumNeeded = 0;
  s.calls.clear();
  EXPECT_TRUE(rawPrint(fakeTable, "Kasse", "x"));
  EXPECT_EQ(s.calls, std::vector<std::string>{"EnumPrintersW"});

  SetUp();
  for (const char* name : {"KASSE",
                           "k\xC3\x9C"
                           "CHE",
                           "\\\\SERVER\\bar"}) {
    s.calls.clear();
    EXPECT_EQ(rawPrint(fakeTable, name, "x"), std::nullopt) << name;
    EXPECT_EQ(s.calls, fullOrder) << name;
  }
  EXPECT_EQ(s.openedName, L"\\\\server\\Bar");
}

TEST_F(FakeSpooler, NameWithNulIsRefusedBeforeAnyCall) {
  EXPECT_EQ(rawPrint(fakeTable, std::string("a\0b", 3), "x"), "invalid argument");
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(FakeSpooler, ListInSpoolerOrderAsUtf8) {
  s.names = {L"Zebra", L"K\u00fcche \u2192 Bon", std::wstring(L"bad") + wchar_t(0xD800) + L"!", L"Alpha", L"Zebra"};
  PrinterList list = listPrinters(fakeTable);
  EXPECT_EQ(list.error, std::nullopt);
  EXPECT_EQ(list.names, (std::vector<std::string>{"Zebra", "Küche → Bon", "bad\xEF\xBF\xBD!", "Alpha", "Zebra"}));
  EXPECT_EQ(s.enumFlags, (std::vector<DWORD>{6, 6}));
  EXPECT_EQ(s.enumLevels, (std::vector<DWORD>{4, 4}));
  EXPECT_TRUE(s.enumNameNull);
  ASSERT_EQ(s.enumSizes.size(), 2u);
  EXPECT_EQ(s.enumSizes[0], 0u);
  EXPECT_GT(s.enumSizes[1], 0u);  // exactly the size the first call asked for
}

TEST_F(FakeSpooler, NoSizeMeansNoPrinters) {
  // No printers, or a stopped spooler: the first call fails without a size.
  s.enumNeeded = 0;
  PrinterList list = listPrinters(fakeTable);
  EXPECT_TRUE(list.names.empty());
  EXPECT_EQ(list.error, std::nullopt);
  EXPECT_EQ(s.calls, std::vector<std::string>{"EnumPrintersW"});
}

TEST_F(FakeSpooler, FailedSecondCallIsReported) {
  s.enumNeeded = 1;
  s.names = {L"Kasse"};
  s.enumFails = true;
  s.enumError = ERROR_ACCESS_DENIED;
  PrinterList list = listPrinters(fakeTable);
  EXPECT_TRUE(list.names.empty());
  EXPECT_EQ(list.error, "could not list printers (" + errorText(ERROR_ACCESS_DENIED) + ")");
  EXPECT_EQ(s.calls.size(), 2u);  // no second try
}

TEST(SpoolerErrorText, SystemTextOrNumber) {
  std::string text = errorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.rfind("winapi error #", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_EQ(errorText(0x2000ABCD), "winapi error #536914893");
}

TEST(SpoolerLazyTable, BindsOnceUnderConcurrentFirstUse) {
  // The real table: many threads at once on first use, then a name the
  // spooler does not know.
  std::vector<std::thread> threads;
  std::vector<Error> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[std::size_t(i)] = rawPrint(winspool(), "kc no such printer", "x"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("printer \"kc no such printer\" not found on this computer (", 0), 0u) << *r;
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_EQ(winspool().openPrinter, winspool().openPrinter);
  // The driver query of a real (closed, so unknown) handle fails cleanly.
  DWORD needed = 0;
  EXPECT_FALSE(winspool().getPrinterDriver(nullptr, nullptr, 8, nullptr, 0, &needed));
}

}  // namespace
}  // namespace kc::spooler
