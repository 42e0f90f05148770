// The spooler side with a table of recording functions in place of
// winspool.drv, and the real table's lazy binding. Windows only.
#include "print_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helper.h"
#include "text.h"
#include "wintext.h"

namespace kc::spooler {
namespace {

// What the fake spooler does and what it saw.
struct Script {
  // Result of the fake OpenPrinterW. FALSE makes it fail with openError as the last error.
  BOOL open = TRUE;
  DWORD openError = 0;
  // Job id handed back by StartDocPrinterW. 0 means failure with startDocError, and ConfirmedPrint
  // expects GetJobW to be asked about this id 7.
  DWORD startDoc = 7;
  DWORD startDocError = 0;
  BOOL write = TRUE;
  DWORD writeError = 0;
  // Subtracted from the requested size to give the written count: with size 7 and shortBy 1 the
  // fake reports 6.
  long shortBy = 0;  // bytes reported as not written
  // EnumPrintersW: the size the first call reports, whether the second fails,
  // and the names it returns.
  DWORD enumNeeded = 0;
  bool enumFails = false;
  DWORD enumError = 0;
  std::vector<std::wstring> names;
  // GetPrinterDriverW: the driver's attributes, or a query that fails.
  enum class Driver { Classic, Xps, QueryFails } driver = Driver::Classic;

  // Every fake appends its own name, so tests compare the exact order of spooler calls.
  std::vector<std::string> calls;
  std::wstring openedName;
  // The recorded inputs below let tests check the arguments each call received.
  bool openDefaultsNull = false;
  DWORD docLevel = 0;
  std::wstring docName, datatype;
  bool outputFileNull = false;
  // Address passed to WritePrinter, compared with the caller's buffer to show the data was not
  // copied.
  const void* writtenFrom = nullptr;
  DWORD writtenSize = 0;
  // Every handle any fake received. Tests expect each one to be fakeHandle.
  std::vector<HANDLE> handles;
  std::vector<DWORD> enumFlags, enumLevels, enumSizes;
  // Stays true unless a call passes a server name.
  bool enumNameNull = true;
  std::vector<DWORD> driverLevels;
  bool driverEnvironmentNull = true;
  // Makes WritePrinter throw after recording, to check that the handle is still closed.
  bool writeThrows = false;
  // GetPrinterW: PRINTER_INFO_2's Attributes and Status, or a query that fails.
  DWORD attributes = 0;
  DWORD printerStatus = 0;
  // While set, even the size query fails with needed 0, so no data query follows.
  DWORD getPrinterError = 0;  // set: the size query fails with it
  std::vector<DWORD> printerLevels;
  // GetJobW: the job as each data query shows it, the last one for ever
  // after; `gone` is a job that has left the queue.
  struct Job {
    DWORD status = 0;
    const wchar_t* words = nullptr;  // pStatus
    bool gone = false;
    DWORD pagesPrinted = 0;
    // Times the record grows between a size query and the data query that
    // follows it (the port monitor's words changing): that query then fails
    // with ERROR_INSUFFICIENT_BUFFER and the larger size.
    int grows = 0;
  };
  std::vector<Job> jobs;
  // Growth steps already taken, counted across all jobs of the script. Each step adds 256 bytes to
  // the size GetJobW reports.
  int grown = 0;
  // Successful data queries so far. This count picks which entry of jobs the next query shows.
  std::size_t jobLooks = 0;
  bool getJobThrows = false;
  std::vector<DWORD> jobIds, jobLevels;
  // A call that does not return until the test lets it go ("" none), and
  // the prints that have closed their printer since.
  struct Hang {
    // Name of the fake that should block, compared with each fake's own name.
    std::string in;
    std::mutex mutex;
    std::condition_variable changed;
    bool letGo = false;
    // ClosePrinter calls since this Hang was made.
    int closed = 0;
  };
  // The bound-print tests replace it with a fresh Hang per case, which resets letGo and the close
  // count.
  std::shared_ptr<Hang> hang = std::make_shared<Hang>();
  // Blocks the calling fake only when its name matches `in`, until release() sets letGo. The
  // predicate is rechecked, so a release that comes before the wait is not lost.
  void hangIfAsked(const char* call) {
    if (hang->in != call) return;
    std::unique_lock<std::mutex> lock(hang->mutex);
    hang->changed.wait(lock, [&] { return hang->letGo; });
  }
  // Sets the flag under the mutex and wakes every waiter, the hung fake and waitClosed alike.
  void release() {
    std::lock_guard<std::mutex> lock(hang->mutex);
    hang->letGo = true;
    hang->changed.notify_all();
  }
  // Whether `n` prints closed their printer, waiting 10 s at most.
  bool waitClosed(int n) {
    // Uses the same mutex fakeClose counts under, so no close slips in between the check and the
    // wait. Gives false after 10 s unless the count equals n exactly.
    std::unique_lock<std::mutex> lock(hang->mutex);
    return hang->changed.wait_for(lock, std::chrono::seconds(10), [&] { return hang->closed == n; });
  }
};

// The fakes are plain WINAPI function pointers with no context argument. They reach the running
// test's Script through this pointer, which SetUp sets and TearDown clears.
Script* script = nullptr;
// An arbitrary non-null handle that the fake open hands out. It only has to be recognisable in
// handles.
const HANDLE fakeHandle = reinterpret_cast<HANDLE>(0x4b4c);

BOOL WINAPI fakeOpen(LPWSTR name, LPHANDLE h, LPPRINTER_DEFAULTSW defaults) {
  script->calls.push_back("OpenPrinterW");
  script->openedName = name;
  script->openDefaultsNull = defaults == nullptr;
  // Blocks after recording, so a hung open already shows in calls.
  script->hangIfAsked("OpenPrinterW");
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
  {
    std::lock_guard<std::mutex> lock(script->hang->mutex);
    // Counted under the hang mutex and notified, so waitClosed can wait for a print that finishes
    // on another thread.
    ++script->hang->closed;
    script->hang->changed.notify_all();
  }
  SetLastError(ERROR_INVALID_FUNCTION);  // must not leak into messages
  return TRUE;
}

DWORD WINAPI fakeStartDoc(HANDLE h, DWORD level, LPBYTE info) {
  script->calls.push_back("StartDocPrinterW");
  script->handles.push_back(h);
  script->docLevel = level;
  // The caller passes level 1, so info points at a DOC_INFO_1W. Null strings are recorded as
  // "(null)".
  auto* doc = reinterpret_cast<DOC_INFO_1W*>(info);
  script->docName = doc->pDocName ? doc->pDocName : L"(null)";
  script->outputFileNull = doc->pOutputFile == nullptr;
  script->datatype = doc->pDatatype ? doc->pDatatype : L"(null)";
  script->hangIfAsked("StartDocPrinterW");
  // Only a zero return sets the last error, as a failed StartDocPrinterW would.
  if (!script->startDoc) SetLastError(script->startDocError);
  return script->startDoc;
}

BOOL WINAPI fakeEndDoc(HANDLE h) {
  script->calls.push_back("EndDocPrinter");
  script->handles.push_back(h);
  // Each cleanup call leaves the same unrelated error, so a message read after cleanup, rather
  // than from the failing call, would show it.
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
  script->hangIfAsked("WritePrinter");
  // Throws after the call was recorded but before any written count is set.
  if (script->writeThrows) throw std::runtime_error("out of memory");
  *written = DWORD(long(size) - script->shortBy);
  // The last error is set on success too. ShortWriteFailsWithWhateverErrorIsSet uses ERROR_SUCCESS
  // to show that a short count is reported with whatever error is current.
  SetLastError(script->writeError);
  return script->write;
}

BOOL WINAPI fakeAbort(HANDLE h) {
  script->calls.push_back("AbortPrinter");
  script->handles.push_back(h);
  SetLastError(ERROR_INVALID_FUNCTION);
  return TRUE;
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
  // The layout follows the spooler's: all PRINTER_INFO_4W records first, then each name with its
  // terminator. For the single name "Kasse", bytes is one record plus 6 wide characters.
  DWORD bytes = count * sizeof(PRINTER_INFO_4W);
  for (auto& n : script->names) bytes += DWORD((n.size() + 1) * sizeof(wchar_t));
  // Size query. The full size is reported only when enumNeeded is non-zero, and its value is
  // otherwise unused; else 0 is reported. Either way the call fails with
  // ERROR_INSUFFICIENT_BUFFER.
  if (!buffer) {
    *needed = script->enumNeeded ? script->enumNeeded : 0;
    if (script->enumNeeded) *needed = bytes;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // A buffer smaller than the layout also fails, with enumError, which is 0 unless a test sets it.
  if (script->enumFails || size < bytes) {
    SetLastError(script->enumError);
    return FALSE;
  }
  auto* records = reinterpret_cast<PRINTER_INFO_4W*>(buffer);
  // The strings start right after the last record, and each record's pPrinterName points into this
  // buffer, so the caller reads the names in place.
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
  // No size is reported, so the caller cannot go on to a data query. DatatypeFollowsTheDriver
  // expects RAW in that case.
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
  // Xps reports version 4 with both attribute bits, classic version 3 with the package-aware bit
  // alone. The caller picks XPS_PASS from these.
  d->cVersion = script->driver == Script::Driver::Xps ? 4 : 3;
  d->dwPrinterDriverAttributes = script->driver == Script::Driver::Xps ? 0x2 | 0x1 : 0x1;  // XPS, package aware
  return TRUE;
}

BOOL WINAPI fakeGetPrinter(HANDLE h, DWORD level, LPBYTE info, DWORD size, LPDWORD needed) {
  script->calls.push_back("GetPrinterW");
  script->handles.push_back(h);
  script->printerLevels.push_back(level);
  if (script->getPrinterError) {
    *needed = 0;
    SetLastError(script->getPrinterError);
    return FALSE;
  }
  // A fixed size: 128 spare bytes follow the record and the strings stay null. Only Attributes and
  // Status carry data.
  const DWORD bytes = sizeof(PRINTER_INFO_2W) + 128;
  *needed = bytes;
  if (!info || size < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* p = reinterpret_cast<PRINTER_INFO_2W*>(info);
  *p = {};
  p->Attributes = script->attributes;
  p->Status = script->printerStatus;
  return TRUE;
}

BOOL WINAPI fakeGetJob(HANDLE h, DWORD id, DWORD level, LPBYTE info, DWORD size, LPDWORD needed) {
  script->calls.push_back("GetJobW");
  script->handles.push_back(h);
  script->jobIds.push_back(id);
  script->jobLevels.push_back(level);
  if (script->getJobThrows) throw std::runtime_error("out of memory");
  // Shows jobs[jobLooks], clamped to the last entry, so the last state repeats for every later
  // look.
  const Script::Job& job = script->jobs.at(std::min(script->jobLooks, script->jobs.size() - 1));
  // A gone job fails even the size query, with ERROR_INVALID_PARAMETER. ConfirmedPrint expects
  // that to count as the job having left the queue.
  if (job.gone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::wstring words = job.words ? job.words : L"";
  // The record, its words with terminator, and 256 bytes for each growth step already taken.
  const DWORD bytes = DWORD(sizeof(JOB_INFO_1W) + (words.size() + 1) * sizeof(wchar_t) + 256 * script->grown);
  *needed = bytes;
  if (!info || size < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Worked example, words "Paper out" and grows 1. The size query reports R+20, R being the record
  // size. The data query with R+20 bumps grown to 1 and asks for R+276. The retry with R+276
  // matches the new size and succeeds, as a third GetJobW.
  if (script->grown < job.grows) {
    ++script->grown;
    *needed = bytes + 256;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Only a successful data query moves on to the next scripted state.
  ++script->jobLooks;
  auto* j = reinterpret_cast<JOB_INFO_1W*>(info);
  *j = {};
  j->JobId = id;
  j->Status = job.status;
  j->PagesPrinted = job.pagesPrinted;
  if (job.words) {
    // The words sit right after the record inside the caller's buffer, packed as the spooler packs
    // them.
    auto* text = reinterpret_cast<wchar_t*>(info + sizeof(JOB_INFO_1W));
    std::wmemcpy(text, words.c_str(), words.size() + 1);
    j->pStatus = text;
  }
  return TRUE;
}

// Aggregate initialisation is positional, so this order must follow the order of Table's members.
const Table fakeTable{fakeOpen,  fakeClose, fakeStartDoc,  fakeEndDoc,     fakeStartPage, fakeEndPage,
                      fakeWrite, fakeEnum,  fakeGetDriver, fakeGetPrinter, fakeGetJob,    fakeAbort};

class FakeSpooler : public ::testing::Test {
 protected:
  // Fresh for each test. Looping tests reset it with s = {} and rerun SetUp.
  Script s;
  void SetUp() override {
    script = &s;
    // The printers the spooler lists; only these may be opened.
    s.enumNeeded = 1;
    // The names exercise non-ASCII text, an ampersand, a tab that messages must escape, and a UNC
    // path.
    s.names = {L"K\u00fcche", L"Kasse & Bar", L"Kasse", L"Nope\t1", L"\\\\server\\Bar"};
  }
  void TearDown() override { script = nullptr; }
};

// Listing takes a size query and a data query, and so does the driver query. The page and doc
// calls come in pairs, and the printer is closed last.
const std::vector<std::string> fullOrder = {
    "EnumPrintersW",    "EnumPrintersW", "OpenPrinterW",   "GetPrinterDriverW", "GetPrinterDriverW", "StartDocPrinterW",
    "StartPagePrinter", "WritePrinter",  "EndPagePrinter", "EndDocPrinter",     "ClosePrinter"};

TEST_F(FakeSpooler, SuccessfulJob) {
  // Nine bytes including a NUL and 0xff, so the length is given explicitly.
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
  // The message quotes the name and wraps the errorText of the error left by the failing write.
  EXPECT_EQ(rawPrint(fakeTable, "Kasse & Bar", "x"),
            "printer \"Kasse & Bar\": could not send the slip (" + errorText(ERROR_NOT_ENOUGH_MEMORY) + ")");
  // EndPagePrinter and EndDocPrinter still run after the failed write.
  EXPECT_EQ(s.calls, fullOrder);
}

TEST_F(FakeSpooler, ShortWriteFailsWithWhateverErrorIsSet) {
  // The write returns TRUE but reports one byte fewer than asked, so success also depends on the
  // count.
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
  // A job that never started is not aborted: only ClosePrinter follows.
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
  // A failed driver query gives no size, so only one GetPrinterDriverW appears and printing goes
  // on with RAW.
  const std::vector<std::string> queryFailed = {
      "EnumPrintersW",    "EnumPrintersW", "OpenPrinterW",   "GetPrinterDriverW", "StartDocPrinterW",
      "StartPagePrinter", "WritePrinter",  "EndPagePrinter", "EndDocPrinter",     "ClosePrinter"};
  for (const Case& c :
       {Case{Script::Driver::Xps, L"XPS_PASS", fullOrder}, Case{Script::Driver::Classic, L"RAW", fullOrder},
        Case{Script::Driver::QueryFails, L"RAW", queryFailed}}) {
    // Clears every recorded field, then SetUp restores the listed names.
    s = {};
    SetUp();
    s.driver = c.driver;
    std::string data("\x1b@slip\x00", 7);
    EXPECT_EQ(rawPrint(fakeTable, "Kasse", data), std::nullopt);
    EXPECT_EQ(s.datatype, c.datatype);
    EXPECT_EQ(s.calls, c.calls);
    // Level 8 is DRIVER_INFO_8W, the record the fake fills.
    for (DWORD level : s.driverLevels) EXPECT_EQ(level, 8u);
    EXPECT_TRUE(s.driverEnvironmentNull);  // the running system's environment
    for (HANDLE h : s.handles) EXPECT_EQ(h, fakeHandle);
    EXPECT_EQ(s.writtenFrom, static_cast<const void*>(data.data()));
  }
}

TEST_F(FakeSpooler, UnknownPrinterMakesNoOtherCall) {
  s.open = FALSE;
  s.openError = ERROR_INVALID_PRINTER_NAME;
  // The tab in the name is shown escaped, as quoteText renders it.
  EXPECT_EQ(rawPrint(fakeTable, "Nope\t1", "x"),
            "printer \"Nope\\t1\" not found on this computer (" + errorText(ERROR_INVALID_PRINTER_NAME) + ")");
  // The name is listed, so OpenPrinterW is tried. Its failure ends the print with no further call.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"EnumPrintersW", "EnumPrintersW", "OpenPrinterW"}));
}

// A name the spooler does not list now, a UNC path to another computer above
// all, never reaches OpenPrinterW; a listed one in other letter case prints,
// opened under the spooler's own spelling.
TEST_F(FakeSpooler, OnlyListedPrintersAreOpened) {
  // A numeric UNC path, a near-miss share name, a trailing space, a prefix and an unknown name:
  // matching is on the whole name.
  const std::string notListed[] = {"\\\\198.51.100.9\\p", "\\\\server\\Bar2", "Kasse ", "Kass", "Drucker"};
  for (const auto& name : notListed) {
    s.calls.clear();
    EXPECT_EQ(rawPrint(fakeTable, name, "x"), "printer " + quoteText(name) + " not found on this computer (" +
                                                  errorText(ERROR_INVALID_PRINTER_NAME) + ")");
    EXPECT_EQ(s.calls, (std::vector<std::string>{"EnumPrintersW", "EnumPrintersW"})) << name;
  }
  s.names.clear();  // no printers at all
  // With enumNeeded 0 the size query reports nothing, so there is only one EnumPrintersW and the
  // print still fails.
  s.enumNeeded = 0;
  s.calls.clear();
  EXPECT_TRUE(rawPrint(fakeTable, "Kasse", "x"));
  EXPECT_EQ(s.calls, std::vector<std::string>{"EnumPrintersW"});

  // Restores the listing for the case-insensitive part.
  SetUp();
  // Letter case is ignored beyond ASCII too: the UTF-8 "Ü" matches the listed "ü".
  for (const char* name : {"KASSE",
                           "k\xC3\x9C"
                           "CHE",
                           "\\\\SERVER\\bar"}) {
    s.calls.clear();
    EXPECT_EQ(rawPrint(fakeTable, name, "x"), std::nullopt) << name;
    EXPECT_EQ(s.calls, fullOrder) << name;
  }
  // The last print opened the UNC printer under the spooler's spelling, not the caller's.
  EXPECT_EQ(s.openedName, L"\\\\server\\Bar");
}

TEST_F(FakeSpooler, NameWithNulIsRefusedBeforeAnyCall) {
  // A name with an embedded NUL is refused before any listing.
  EXPECT_EQ(rawPrint(fakeTable, std::string("a\0b", 3), "x"), "invalid argument");
  EXPECT_TRUE(s.calls.empty());
}

TEST_F(FakeSpooler, ListInSpoolerOrderAsUtf8) {
  // Duplicates are kept, and a lone high surrogate 0xD800 becomes U+FFFD, which is EF BF BD in
  // UTF-8.
  s.names = {L"Zebra", L"K\u00fcche \u2192 Bon", std::wstring(L"bad") + wchar_t(0xD800) + L"!", L"Alpha", L"Zebra"};
  PrinterList list = listPrinters(fakeTable);
  EXPECT_EQ(list.error, std::nullopt);
  EXPECT_EQ(list.names, (std::vector<std::string>{"Zebra", "Küche → Bon", "bad\xEF\xBF\xBD!", "Alpha", "Zebra"}));
  // Flags 6 is PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, and level 4 is PRINTER_INFO_4W.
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

// --- Printer states and confirmed prints -----------------------------------

using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

// Listing, opening and asking the printer's state (size, then data).
const Calls asked = {"EnumPrintersW", "EnumPrintersW", "OpenPrinterW", "GetPrinterW", "GetPrinterW"};
// The job as rawPrint makes it, after the state.
const Calls job = {"GetPrinterDriverW", "GetPrinterDriverW", "StartDocPrinterW", "StartPagePrinter",
                   "WritePrinter",      "EndPagePrinter",    "EndDocPrinter"};
// One look at the job that finds it: size, then data.
const Calls look = {"GetJobW", "GetJobW"};

// Joins call lists so expected sequences read as asked + job + look. It takes the left list by
// value and appends to it.
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SpoolerReadiness, StatusBitsInAWaitersWords) {
  struct Case {
    DWORD attributes, status;
    Readiness state;
    std::string reason = {};
  };
  // Each cause is covered alone, then precedence. Cover open beats paused and error. Out of paper
  // beats offline and error. Paused beats error. Offline beats a paper problem.
  const Case cases[] = {
      {0, 0, Readiness::ready, ""},
      {PRINTER_ATTRIBUTE_WORK_OFFLINE, 0, Readiness::notReady, "printer offline"},
      {0, PRINTER_STATUS_PAUSED, Readiness::notReady, "printer paused"},
      {0, PRINTER_STATUS_ERROR, Readiness::notReady, "printer error"},
      {0, PRINTER_STATUS_PAPER_JAM, Readiness::notReady, "paper jam"},
      {0, PRINTER_STATUS_PAPER_OUT, Readiness::notReady, "out of paper"},
      {0, PRINTER_STATUS_OFFLINE, Readiness::notReady, "printer offline"},
      {0, PRINTER_STATUS_NOT_AVAILABLE, Readiness::notReady, "printer offline"},
      {0, 0x400000 /* DOOR_OPEN */, Readiness::notReady, "cover open"},
      // The most specific cause wins whatever else is set.
      {PRINTER_ATTRIBUTE_WORK_OFFLINE, PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_OUT, Readiness::notReady,
       "out of paper"},
      {0, PRINTER_STATUS_ERROR | PRINTER_STATUS_PAUSED | 0x400000, Readiness::notReady, "cover open"},
      {0, PRINTER_STATUS_ERROR | PRINTER_STATUS_PAUSED, Readiness::notReady, "printer paused"},
      // What does not stop a slip goes with ready.
      {0, PRINTER_STATUS_TONER_LOW, Readiness::ready, "toner low"},
      {0, PRINTER_STATUS_PAPER_PROBLEM, Readiness::ready, "paper problem"},
      {0, PRINTER_STATUS_PAPER_PROBLEM | PRINTER_STATUS_OFFLINE, Readiness::notReady, "printer offline"},
      // Busy states are not faults.
      {PRINTER_ATTRIBUTE_LOCAL | PRINTER_ATTRIBUTE_SHARED,
       PRINTER_STATUS_PRINTING | PRINTER_STATUS_BUSY | PRINTER_STATUS_PROCESSING, Readiness::ready, ""},
  };
  for (const Case& c : cases) {
    // readinessOf works on the raw bits alone, so it needs no fake spooler.
    PrinterStatus st = readinessOf(c.attributes, c.status);
    EXPECT_EQ(st.error, std::nullopt);
    EXPECT_EQ(st.state, c.state) << std::hex << c.attributes << " " << c.status;
    EXPECT_EQ(st.reason, c.reason) << std::hex << c.attributes << " " << c.status;
  }
}

TEST_F(FakeSpooler, StateOfAListedPrinter) {
  s.printerStatus = PRINTER_STATUS_PAPER_OUT;
  // Asked for in capitals, the printer is opened under its listed name "Kasse" and queried at
  // level 2, PRINTER_INFO_2W.
  PrinterStatus st = printerStatus(fakeTable, "KASSE");
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.state, Readiness::notReady);
  EXPECT_EQ(st.reason, "out of paper");
  EXPECT_EQ(s.calls, asked + Calls{"ClosePrinter"});
  EXPECT_EQ(s.openedName, L"Kasse");
  EXPECT_EQ(s.printerLevels, (std::vector<DWORD>{2, 2}));
  for (HANDLE h : s.handles) EXPECT_EQ(h, fakeHandle);

  // A state that cannot be read is unknown, in the system's words.
  s = {};
  SetUp();
  // The size query fails, so there is one GetPrinterW, and the state becomes unknown rather than
  // an error.
  s.getPrinterError = ERROR_ACCESS_DENIED;
  st = printerStatus(fakeTable, "Kasse");
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.state, Readiness::unknown);
  EXPECT_EQ(st.reason, "the printer's state could not be read (" + errorText(ERROR_ACCESS_DENIED) + ")");
  EXPECT_EQ(s.calls, (Calls{"EnumPrintersW", "EnumPrintersW", "OpenPrinterW", "GetPrinterW", "ClosePrinter"}));
}

// A name that is not listed is never opened: printing's own message.
TEST_F(FakeSpooler, UnlistedPrinterHasNoStateAndGetsNoJob) {
  // quoteText doubles each backslash of "\\server\Bar2", hence eight in the literal.
  const std::string message =
      "printer \"\\\\\\\\server\\\\Bar2\" not found on this computer (" + errorText(ERROR_INVALID_PRINTER_NAME) + ")";
  PrinterStatus st = printerStatus(fakeTable, "\\\\server\\Bar2");
  EXPECT_EQ(st.error, message);
  EXPECT_EQ(st.state, Readiness::unknown);
  EXPECT_EQ(s.calls, (Calls{"EnumPrintersW", "EnumPrintersW"}));

  s.calls.clear();
  // The confirmed print fails the same way before opening anything, and reports nothing sent.
  PrintResult r = rawPrintConfirmed(fakeTable, "\\\\server\\Bar2", "x", 1s);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.reason, message);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(s.calls, (Calls{"EnumPrintersW", "EnumPrintersW"}));

  // A listed one that the spooler will not open: the same message as rawPrint.
  s.calls.clear();
  // The printer is listed but refused by OpenPrinterW. The status call reports the open's own
  // error, here ERROR_ACCESS_DENIED.
  s.open = FALSE;
  s.openError = ERROR_ACCESS_DENIED;
  st = printerStatus(fakeTable, "Kasse");
  EXPECT_EQ(st.error, "printer \"Kasse\" not found on this computer (" + errorText(ERROR_ACCESS_DENIED) + ")");
  EXPECT_EQ(s.calls, (Calls{"EnumPrintersW", "EnumPrintersW", "OpenPrinterW"}));
}

TEST_F(FakeSpooler, ConfirmedPrint) {
  using Job = Script::Job;
  // A gone job fails every GetJobW, the size query included, so a look at it is a single call.
  const Job gone{0, nullptr, true};
  const Job printing{JOB_STATUS_SPOOLING | JOB_STATUS_PRINTING};
  struct Case {
    const char* name;
    DWORD attributes = 0, printerStatus = 0, getPrinterError = 0;
    // By default the job has already left the queue, which counts as sent.
    std::vector<Job> jobs = {Job{0, nullptr, true}};  // gone at the first look
    BOOL write = TRUE;
    long shortBy = 0;  // bytes of the 7 not written
    std::chrono::milliseconds wait = 8s;
    Outcome outcome = Outcome::sent;
    std::string reason = {};
    bool sent = true;
    Calls calls = {};
  };
  const std::string writeFailed =
      "printer \"kasse\": could not send the slip (" + errorText(ERROR_NOT_ENOUGH_MEMORY) + ")";
  const std::string queued = ": the slip is still in the printer queue";
  // The state check, the job, and one successful look.
  const Calls followed = asked + job + look;
  // The rows pin these rules. A job that leaves the queue, or shows complete or printed, is sent.
  // The port monitor's words win over status bits. Printer faults found before the job stop it
  // with sent false, while a warning keeps success and becomes the reason. An unreadable state is
  // ignored. sent is false only when no byte was written or the job was cancelled before printing
  // began. A wait of 0 gives a single look and unknown.
  const Case cases[] = {
      {.name = "a fast job has left the queue at the first look",
       .calls = asked + job + Calls{"GetJobW", "ClosePrinter"}},
      {.name = "printing, then complete",
       .jobs = {printing, {JOB_STATUS_COMPLETE}},
       .calls = followed + look + Calls{"ClosePrinter"}},
      {.name = "printing, then printed, then gone",
       .jobs = {printing, {JOB_STATUS_PRINTED}, gone},
       .calls = followed + look + Calls{"ClosePrinter"}},
      {.name = "printing, then out of paper",
       .jobs = {printing, {JOB_STATUS_PRINTING | JOB_STATUS_PAPEROUT}},
       .outcome = Outcome::failed,
       .reason = "out of paper" + queued,
       .calls = followed + look + Calls{"ClosePrinter"}},
      {.name = "the port monitor's words first",
       .jobs = {{JOB_STATUS_ERROR | JOB_STATUS_PAPEROUT, L"Paper jam in tray 1"}},
       .outcome = Outcome::failed,
       .reason = "Paper jam in tray 1" + queued,
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "job offline",
       .jobs = {{JOB_STATUS_OFFLINE}},
       .outcome = Outcome::failed,
       .reason = "printer offline" + queued,
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "job blocked",
       .jobs = {{JOB_STATUS_BLOCKED_DEVQ}},
       .outcome = Outcome::failed,
       .reason = "the printer cannot take the job" + queued,
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "job in error",
       .jobs = {{JOB_STATUS_ERROR}},
       .outcome = Outcome::failed,
       .reason = "printer error" + queued,
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "printer set offline: nothing started",
       .attributes = PRINTER_ATTRIBUTE_WORK_OFFLINE,
       .outcome = Outcome::failed,
       .reason = "printer offline",
       .sent = false,
       .calls = asked + Calls{"ClosePrinter"}},
      {.name = "printer out of paper: nothing started",
       .printerStatus = PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_ERROR,
       .outcome = Outcome::failed,
       .reason = "out of paper",
       .sent = false,
       .calls = asked + Calls{"ClosePrinter"}},
      {.name = "a warning goes with success",
       .printerStatus = PRINTER_STATUS_TONER_LOW,
       .reason = "toner low",
       .calls = asked + job + Calls{"GetJobW", "ClosePrinter"}},
      {.name = "a state that cannot be read does not stop the job",
       .getPrinterError = ERROR_ACCESS_DENIED,
       .calls = Calls{"EnumPrintersW", "EnumPrintersW", "OpenPrinterW", "GetPrinterW"} + job +
                Calls{"GetJobW", "ClosePrinter"}},
      {.name = "no byte written",
       .write = FALSE,
       .shortBy = 7,
       .outcome = Outcome::failed,
       .reason = writeFailed,
       .sent = false,
       .calls = asked + job + Calls{"ClosePrinter"}},
      {.name = "some bytes written",
       .write = FALSE,
       .shortBy = 1,
       .outcome = Outcome::failed,
       .reason = writeFailed,
       .calls = asked + job + Calls{"ClosePrinter"}},
      {.name = "the record grew between the size and the data",
       .jobs = {{JOB_STATUS_PRINTING | JOB_STATUS_PAPEROUT, L"Paper out", false, 0, 1}},
       .outcome = Outcome::failed,
       .reason = "Paper out" + queued,
       .calls = followed + Calls{"GetJobW", "ClosePrinter"}},
      {.name = "a record that keeps growing",
       .jobs = {{JOB_STATUS_PRINTING, L"Printing", false, 0, 1000}},
       .outcome = Outcome::unknown,
       .reason = "the job could not be followed (" + errorText(ERROR_INSUFFICIENT_BUFFER) + ")",
       .calls = followed + Calls{"GetJobW", "GetJobW", "GetJobW", "ClosePrinter"}},
      {.name = "cancelled in the queue before any of it printed",
       .jobs = {{JOB_STATUS_SPOOLING}, {JOB_STATUS_DELETING}},
       .outcome = Outcome::failed,
       .reason = "the slip was cancelled in the printer queue",
       .sent = false,
       .calls = followed + look + Calls{"ClosePrinter"}},
      // Bytes went to the port; its page is counted only once all of it has.
      {.name = "cancelled while printing, no page counted yet",
       .jobs = {printing, {JOB_STATUS_DELETING}},
       .outcome = Outcome::failed,
       .reason = "the slip was cancelled in the printer queue",
       .calls = followed + look + Calls{"ClosePrinter"}},
      {.name = "deleted in the queue after a page printed",
       .jobs = {{JOB_STATUS_PRINTING | JOB_STATUS_DELETED | JOB_STATUS_ERROR, nullptr, false, 1}},
       .outcome = Outcome::failed,
       .reason = "the slip was cancelled in the printer queue",
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "removed once printed",
       .jobs = {{JOB_STATUS_PRINTED | JOB_STATUS_DELETING, nullptr, false, 1}},
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "no wait: one look",
       .jobs = {printing},
       .wait = 0ms,
       .outcome = Outcome::unknown,
       .reason = "the job is still in the printer queue",
       .calls = followed + Calls{"ClosePrinter"}},
      {.name = "paused job",
       .jobs = {{JOB_STATUS_PAUSED}},
       .wait = 0ms,
       .outcome = Outcome::unknown,
       .reason = "the job is still in the printer queue (paused)",
       .calls = followed + Calls{"ClosePrinter"}},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh Script and listing.
    s = {};
    SetUp();
    s.attributes = c.attributes;
    s.printerStatus = c.printerStatus;
    s.getPrinterError = c.getPrinterError;
    s.jobs = c.jobs;
    s.write = c.write;
    // Set for every row, but read only when a write fails.
    s.writeError = ERROR_NOT_ENOUGH_MEMORY;
    s.shortBy = c.shortBy;
    std::string data("\x1b@slip\x00", 7);
    PrintResult r = rawPrintConfirmed(fakeTable, "kasse", data, c.wait);
    EXPECT_EQ(outcomeName(r.outcome), outcomeName(c.outcome)) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.sent, c.sent) << c.name;
    // In the keeps-growing row, GetJobW is called five times: the size query, then four data
    // queries that each see the record grow. After that the outcome is unknown.
    EXPECT_EQ(s.calls, c.calls) << c.name;
    // The job that StartDocPrinterW began, at level 1; one printer handle.
    for (DWORD id : s.jobIds) EXPECT_EQ(id, 7u) << c.name;
    for (DWORD level : s.jobLevels) EXPECT_EQ(level, 1u) << c.name;
    for (HANDLE h : s.handles) EXPECT_EQ(h, fakeHandle) << c.name;
    // Rows that never reach WritePrinter leave writtenFrom null.
    if (s.writtenFrom) {
      EXPECT_EQ(s.writtenFrom, static_cast<const void*>(data.data())) << c.name;
    }
  }
}

// A job the spooler keeps showing as printing: unknown once the wait is
// over, with the printer closed only then.
TEST_F(FakeSpooler, JobStillPrintingWhenTheWaitEnds) {
  // A single state repeats for every look, so the job never leaves the queue.
  s.jobs = {{JOB_STATUS_PRINTING}};
  auto start = std::chrono::steady_clock::now();
  PrintResult r = rawPrintConfirmed(fakeTable, "Kasse", "x", 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::unknown);
  EXPECT_EQ(r.reason, "the job is still in the printer queue");
  EXPECT_TRUE(r.sent);
  EXPECT_GE(took, 400ms);
  // Looked at now and then, not in a busy loop (a slow machine looks less;
  // a sleep that wakes early looks a few times more).
  EXPECT_GE(s.jobLooks, 1u);
  EXPECT_LE(s.jobLooks, 12u);
  EXPECT_EQ(s.calls.back(), "ClosePrinter");
  // The printer is closed exactly once, after the wait.
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "ClosePrinter"), 1);
}

// The printer handle is closed on every way out, an exception included.
TEST_F(FakeSpooler, PrinterIsClosedWhenAnExceptionLeaves) {
  s.writeThrows = true;
  // The throw from WritePrinter still passes through ClosePrinter.
  EXPECT_THROW((void)rawPrint(fakeTable, "Kasse", "x"), std::runtime_error);
  EXPECT_EQ(s.calls.back(), "ClosePrinter");
  s.calls.clear();
  EXPECT_THROW(rawPrintConfirmed(fakeTable, "Kasse", "x", 1s), std::runtime_error);
  // The throw skips EndPagePrinter, EndDocPrinter and any GetJobW, but not ClosePrinter.
  const Calls untilTheWrite = asked + Calls{"GetPrinterDriverW", "GetPrinterDriverW", "StartDocPrinterW",
                                            "StartPagePrinter",  "WritePrinter",      "ClosePrinter"};
  EXPECT_EQ(s.calls, untilTheWrite);
  s.writeThrows = false;
  s.getJobThrows = true;
  s.calls.clear();
  EXPECT_THROW(rawPrintConfirmed(fakeTable, "Kasse", "x", 1s), std::runtime_error);
  // A throw from the first GetJobW still closes the printer.
  const Calls untilTheLook = asked + job + Calls{"GetJobW", "ClosePrinter"};
  EXPECT_EQ(s.calls, untilTheLook);
}

// --- Prints bounded by the helper ------------------------------------------

// The spooler's prints as the helper bounds them: a print whose spooler
// hangs in OpenPrinterW or StartDocPrinterW is given up with nothing sent,
// and once let go it sends nothing (the job it began is aborted); one that
// hangs in WritePrinter is unknown.
TEST_F(FakeSpooler, HungPrintsAreGivenUpWithATruthfulVerdict) {
  struct Case {
    const char* hangIn;
    bool confirmed;
    Outcome outcome;
    Calls calls;  // by the end of the print, once let go
  };
  const Calls listed = {"EnumPrintersW", "EnumPrintersW", "OpenPrinterW"};
  const Calls state = {"GetPrinterW", "GetPrinterW"};
  const Calls begun = {"GetPrinterDriverW", "GetPrinterDriverW", "StartDocPrinterW"};
  const Calls aborted = {"AbortPrinter", "ClosePrinter"};
  const Calls written = {"StartPagePrinter", "WritePrinter", "EndPagePrinter", "EndDocPrinter"};
  // Plain prints skip the GetPrinterW state query and confirmed ones add it. After a hung write, a
  // confirmed print makes one GetJobW, which finds the job gone.
  const Case cases[] = {
      {"OpenPrinterW", false, Outcome::failed, listed + begun + aborted},
      {"OpenPrinterW", true, Outcome::failed, listed + state + begun + aborted},
      {"StartDocPrinterW", false, Outcome::failed, listed + begun + aborted},
      {"StartDocPrinterW", true, Outcome::failed, listed + state + begun + aborted},
      {"WritePrinter", false, Outcome::unknown, listed + begun + written + Calls{"ClosePrinter"}},
      {"WritePrinter", true, Outcome::unknown, listed + state + begun + written + Calls{"GetJobW", "ClosePrinter"}},
  };
  // Both print paths go through the fake table with the gate the bound passes in.
  SpoolerPrints prints{[](const std::string& printer, std::string_view data, const SendGate& g) {
                         return rawPrint(fakeTable, printer, data, g);
                       },
                       [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
                          const SendGate& g) { return rawPrintConfirmed(fakeTable, printer, data, wait, g); }};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hangIn) + (c.confirmed ? " confirmed" : " plain"));
    s.calls.clear();
    // A fresh Hang for each case resets letGo and the close count that waitClosed checks.
    s.hang = std::make_shared<Script::Hang>();
    s.hang->in = c.hangIn;
    // So a confirmed print released after a hung write sees its job gone at the first look.
    s.jobs = {Script::Job{0, nullptr, true}};  // gone from the queue once done
    s.jobLooks = 0;
    SpoolerBound bound;
    // Prints that do not answer within this wait are given up.
    bound.wait = 100ms;
    PrintOps ops = boundSpooler(PrintOps{}, bound, prints);
    // boundSpooler gets an empty PrintOps and the prints. This call returns once the bound gives
    // up, while the hung print stays blocked.
    PrintResult r = c.confirmed ? ops.rawPrintConfirmed("Kasse", "slip", 1s) : ops.rawPrint("Kasse", "slip");
    EXPECT_EQ(r.outcome, c.outcome);
    // sent is true only for the unknown verdict: a print given up before its write sent nothing.
    EXPECT_EQ(r.sent, c.outcome != Outcome::failed);
    if (c.outcome == Outcome::failed)
      EXPECT_EQ(r.reason, "printer \"Kasse\": nothing was sent (the spooler did not answer within 1 s)");
    else
      EXPECT_NE(r.reason.find("it may have printed"), std::string::npos) << r.reason;
    // Releasing lets the abandoned print finish on its own thread. waitClosed(1) waits for its
    // single ClosePrinter before the calls are compared.
    s.release();
    ASSERT_TRUE(s.waitClosed(1));
    EXPECT_EQ(s.calls, c.calls);
  }
}

// A print that hangs counts among the spooler calls left hanging: at the
// cap, the next print is answered at once and the spooler is not asked.
TEST_F(FakeSpooler, HungPrintsAtTheCapAreAnsweredAtOnce) {
  s.hang->in = "OpenPrinterW";
  SpoolerBound bound;
  bound.wait = 100ms;
  // One stuck spooler call already reaches the cap.
  bound.maxStuck = 1;
  PrintOps ops = boundSpooler(PrintOps{}, bound,
                              SpoolerPrints{[](const std::string& printer, std::string_view data, const SendGate& g) {
                                              return rawPrint(fakeTable, printer, data, g);
                                            },
                                            {}});
  EXPECT_EQ(ops.rawPrint("Kasse", "slip").outcome, Outcome::failed);
  // The first print is still hung, so this one is refused without calling the spooler.
  PrintResult capped = ops.rawPrint("Kasse", "slip");
  EXPECT_EQ(capped.outcome, Outcome::failed);
  EXPECT_FALSE(capped.sent);
  EXPECT_EQ(capped.reason, "printer \"Kasse\": nothing was sent (the spooler did not answer within 1 s)");
  s.release();
  ASSERT_TRUE(s.waitClosed(1));
  // Only the first print ever reached OpenPrinterW, and once released it aborted instead of
  // writing.
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "OpenPrinterW"), 1);
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "WritePrinter"), 0);
}

TEST(SpoolerErrorText, SystemTextOrNumber) {
  // ERROR_FILE_NOT_FOUND has system text, which must come without the numeric fallback prefix and
  // without trailing line breaks.
  std::string text = errorText(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.rfind("winapi error #", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // A code with no system text falls back to its decimal form: 0x2000ABCD is 536914893.
  EXPECT_EQ(errorText(0x2000ABCD), "winapi error #536914893");
}

TEST(SpoolerLazyTable, BindsOnceUnderConcurrentFirstUse) {
  // The real table: many threads at once on first use, then a name the
  // spooler does not know.
  std::vector<std::thread> threads;
  std::vector<Error> results(8);
  // Eight threads call winspool() for the first time together, and each must bind and report the
  // same not-found error.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[std::size_t(i)] = rawPrint(winspool(), "kc no such printer", "x"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rfind("printer \"kc no such printer\" not found on this computer (", 0), 0u) << *r;
    EXPECT_EQ(*r, *results[0]);
  }
  // Repeated calls give the same bound functions.
  EXPECT_EQ(winspool().openPrinter, winspool().openPrinter);
  // The queries of a real (closed, so unknown) handle fail cleanly.
  DWORD needed = 0;
  // Each query at the level the prints use (8, 2 and 1) returns FALSE for a null handle.
  EXPECT_FALSE(winspool().getPrinterDriver(nullptr, nullptr, 8, nullptr, 0, &needed));
  EXPECT_FALSE(winspool().getPrinter(nullptr, 2, nullptr, 0, &needed));
  EXPECT_FALSE(winspool().getJob(nullptr, 1, 1, nullptr, 0, &needed));
  // A name the spooler does not know has no state either.
  PrinterStatus st = printerStatus(winspool(), "kc no such printer");
  ASSERT_TRUE(st.error);
  // The status call reports exactly rawPrint's not-found message.
  EXPECT_EQ(*st.error, *results[0]);
}

}  // namespace
}  // namespace kc::spooler
