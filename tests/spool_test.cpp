// Printing through a real spooler: the private CUPS scheduler that
// tests/cups/private-cupsd.sh starts (CUPS_SERVER names its socket). Its
// queues "kc-raw" and "kc-Küche" copy every job into jobs/raw and
// jobs/kueche beside the socket; "kc-stopped" (cupsdisable) and
// "kc-rejecting" (cupsreject) would copy theirs into jobs/stopped and
// jobs/rejecting; the backend of "kc-failing" and "kc-aborting" fails every
// job. On Windows the same queues are reached through Wine's winspool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "helper.h"
#include "os.h"
#include "print.h"
#include "support/httpclient.h"
#include "support/testutil.h"

namespace kc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kitchen = "kc-Küche";

// The folder where the queues leave their jobs, as this program names it.
fs::path jobsFolder(std::string_view queueFolder) {
  std::string socket = getEnv("CUPS_SERVER").value_or("");
  std::string dir = socket.substr(0, socket.rfind('/')) + "/jobs/" + std::string(queueFolder);
#ifdef _WIN32
  // Wine shows the Linux file system as drive Z:.
  for (char& c : dir)
    if (c == '/') c = '\\';
  dir = "Z:" + dir;
#endif
  return test::fromUtf8(dir);
}

// A slip no other test sends: every byte value, a random tag, then `size` bytes.
std::string uniqueSlip(std::size_t size) {
  std::string data;
  for (int b = 0; b < 256; ++b) data += char(b);
  std::random_device rd;
  data += "tag " + std::to_string(rd()) + std::to_string(rd()) + "\x1b\x00\xff";
  std::mt19937 gen(rd());
  while (data.size() < size) data += char(gen());
  return data;
}

// Waits until a job with exactly these bytes has arrived in the folder.
bool arrived(const fs::path& folder, const std::string& data, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().rfind("job-", 0) != 0) continue;
      if (entry.file_size(ec) == data.size() && test::readText(entry.path()) == data) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class Spooler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getEnv("CUPS_SERVER")) GTEST_SKIP() << "no private CUPS scheduler (CUPS_SERVER) for this run";
  }
};

TEST_F(Spooler, ListShowsTheQueuesWithTheirNames) {
  PrinterList list = listPrinters();
  EXPECT_EQ(list.error, std::nullopt);
  auto has = [&](const std::string& name) {
    return std::find(list.names.begin(), list.names.end(), name) != list.names.end();
  };
  EXPECT_TRUE(has("kc-raw"));
  EXPECT_TRUE(has(kitchen)) << "letters outside ASCII come back as UTF-8";
}

TEST_F(Spooler, RawJobArrivesByteForByte) {
  for (std::size_t size : {std::size_t(300), std::size_t(1) << 20}) {
    std::string data = uniqueSlip(size);
    EXPECT_EQ(rawPrint("kc-raw", data), std::nullopt);
    EXPECT_TRUE(arrived(jobsFolder("raw"), data)) << size;
  }
}

TEST_F(Spooler, ListedNameIsAcceptedAsItIs) {
  PrinterList list = listPrinters();
  auto it = std::find(list.names.begin(), list.names.end(), std::string(kitchen));
  ASSERT_NE(it, list.names.end());
  std::string data = uniqueSlip(100);
  EXPECT_EQ(rawPrint(*it, data), std::nullopt);
  EXPECT_TRUE(arrived(jobsFolder("kueche"), data));
}

TEST_F(Spooler, UnknownPrinterIsNotFoundWithTheSystemText) {
  Error e = rawPrint("kc-none", "x");
  ASSERT_TRUE(e);
  const std::string prefix = "printer \"kc-none\" not found on this computer (";
  ASSERT_EQ(e->rfind(prefix, 0), 0u) << *e;
  ASSERT_EQ(e->back(), ')');
  std::string text = e->substr(prefix.size(), e->size() - prefix.size() - 1);
  EXPECT_FALSE(text.empty());
  std::cout << "system text: " << text << "\n";
}

// --- Printer states and confirmed prints -----------------------------------

// Wine's winspool hands a job to CUPS at EndDocPrinter and forgets it:
// GetJobW (and EnumJobsW) on the printer's handle then fail with
// ERROR_INVALID_HANDLE. It also shows every CUPS queue as ready
// (PRINTER_INFO_2 Status 0, whatever CUPS says).
bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// Whether the folder holds any job at all.
bool anyJob(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().rfind("job-", 0) == 0) return true;
  return false;
}

TEST_F(Spooler, ReadyQueueConfirmsAPrintThatArrived) {
  PrinterStatus st = printerStatus("kc-raw");
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(readinessName(st.state), "ready");
  EXPECT_EQ(st.reason, "");

  std::string data = uniqueSlip(5000);
  PrintResult r = rawPrintConfirmed("kc-raw", data, 5s);
  if (underWine()) {
    // The job cannot be followed there, which is what it answers.
    EXPECT_EQ(outcomeName(r.outcome), "unknown") << r.reason;
    EXPECT_EQ(r.reason.rfind("the job could not be followed (", 0), 0u) << r.reason;
  } else {
    EXPECT_EQ(outcomeName(r.outcome), "sent") << r.reason;
    EXPECT_EQ(r.reason, "");
  }
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(arrived(jobsFolder("raw"), data));
}

TEST_F(Spooler, UnknownQueueHasNoStateAndGetsNoJob) {
  Error printing = rawPrint("kc-none", "x");
  ASSERT_TRUE(printing);
  PrinterStatus st = printerStatus("kc-none");
  EXPECT_EQ(st.error, printing);
  EXPECT_EQ(st.state, Readiness::unknown);
  PrintResult r = rawPrintConfirmed("kc-none", "x", 1s);
  EXPECT_EQ(r.outcome, Outcome::failed);
  EXPECT_EQ(r.reason, *printing);
  EXPECT_FALSE(r.sent);
}

// A queue that is stopped or refuses jobs is not ready, and a confirmed
// print leaves it alone: nothing is queued that could print later.
TEST_F(Spooler, QueueThatIsNotReadyGetsNothing) {
  if (underWine()) GTEST_SKIP() << "Wine shows every CUPS queue as ready; the fake spooler covers this";
  struct Case {
    const char* queue;
    const char* folder;
    const char* reason;
  };
  for (const Case& c : {Case{"kc-stopped", "stopped", "printer paused"},
                        Case{"kc-rejecting", "rejecting", "printer not accepting jobs"}}) {
    PrinterStatus st = printerStatus(c.queue);
    EXPECT_EQ(st.error, std::nullopt) << c.queue;
    EXPECT_EQ(readinessName(st.state), "not-ready") << c.queue;
    EXPECT_EQ(st.reason, c.reason) << c.queue;

    PrintResult r = rawPrintConfirmed(c.queue, uniqueSlip(300), 2s);
    EXPECT_EQ(outcomeName(r.outcome), "failed") << c.queue;
    EXPECT_EQ(r.reason, c.reason) << c.queue;
    EXPECT_FALSE(r.sent) << c.queue;
    EXPECT_FALSE(anyJob(jobsFolder(c.folder))) << c.queue;
  }
}

TEST_F(Spooler, FailingQueueTellsWhatBecameOfTheSlip) {
  if (underWine()) GTEST_SKIP() << "Wine cannot follow a job once it is in CUPS; the fake spooler covers this";
#ifndef _WIN32
  // The queue that stops keeps the job: it would print once the queue runs
  // again, so the test takes it out before letting the queue go on.
  PrintResult stopped = rawPrintConfirmed("kc-failing", uniqueSlip(300), 5s);
  EXPECT_EQ(std::system("cancel -a kc-failing && cupsenable kc-failing"), 0);
  EXPECT_EQ(outcomeName(stopped.outcome), "failed");
  EXPECT_EQ(stopped.reason, "printer paused: the slip is still in the printer queue");
  EXPECT_TRUE(stopped.sent);

  PrintResult aborted = rawPrintConfirmed("kc-aborting", uniqueSlip(300), 5s);
  EXPECT_EQ(outcomeName(aborted.outcome), "failed");
  EXPECT_EQ(aborted.reason, "printer error: the printer queue gave up the slip");
  EXPECT_TRUE(aborted.sent);
#endif
}

TEST_F(Spooler, PageOfTheAppPrintsThroughTheService) {
  HelperServer server;
  ASSERT_TRUE(server.listen(0));
  std::thread serving([&] { server.serve(helperHandler({})); });
  std::string data = uniqueSlip(2000);
  std::string b64 = test::base64(data);
  auto ping = test::httpCall(server.port(), test::httpRequest("GET", "/ping", "http://localhost:8080"));
  auto printed = test::httpCall(server.port(), test::httpRequest("POST", "/print", "http://localhost:8080",
                                                                 R"({"printer":"kc-Küche","b64":")" + b64 + "\"}"));
  auto unknown = test::httpCall(server.port(), test::httpRequest("POST", "/print", "http://localhost:8080",
                                                                 R"({"printer":"kc & none","b64":"QQ=="})"));
  server.stop();
  serving.join();
  ASSERT_TRUE(ping && printed && unknown);
  EXPECT_EQ(ping->status, 200);
  EXPECT_NE(ping->body.find("\"kc-Küche\""), std::string::npos) << ping->body;
  EXPECT_EQ(printed->body, "{\"ok\":true}\n");
  EXPECT_TRUE(arrived(jobsFolder("kueche"), data));
  EXPECT_EQ(unknown->status, 502);
  EXPECT_EQ(unknown->body.rfind("{\"error\":\"printer \\\"kc \\u0026 none\\\" not found on this computer (", 0), 0u)
      << unknown->body;
}

}  // namespace
}  // namespace kc
