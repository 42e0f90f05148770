// The pages' event streams, measured (run by hand, in a network namespace of
// its own: the service listens on loopback):
//   events_bench
// - a printer stand-in changes state: the time until the event is on each of
//   16 streams (median, p95 over 50 changes);
// - a job changes (as the keeper tells it): the time until its event is on
//   the 16 streams (median, p95 over 50);
// - the process's memory and threads with 16 streams open, against none;
// - a stream whose page never reads: when it is let go and what it held.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper.h"
#include "support/httpclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kc::test::HttpClient;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

const std::string page = "http://192.168.1.20:8080";

}  // namespace

int main() {
  std::atomic<int> state{0};  // 0 ready, 1 out of paper
  kc::PrintOps ops;
  ops.listPrinters = [] { return kc::PrinterList{{"Kitchen"}, {}}; };
  ops.tcpStatus = [&](std::string_view, std::int64_t) {
    return state ? kc::PrinterStatus{std::nullopt, kc::Readiness::notReady, "out of paper"}
                 : kc::PrinterStatus{std::nullopt, kc::Readiness::ready, {}};
  };
  ops.printerStatus = [&](const std::string&) { return ops.tcpStatus("", 0); };
  auto hub = kc::helperEvents(ops);
  kc::HelperServer server;
  if (!server.listen(0)) return 1;
  std::thread serving([&] { server.serve(kc::helperHandler({}, ops, {}, hub)); });
  std::this_thread::sleep_for(200ms);

  const long rss0 = status("VmRSS:"), threads0 = status("Threads:");
  constexpr int streams = 16;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < streams; ++i) {
    clients.push_back(std::make_unique<HttpClient>("127.0.0.1", server.port()));
    clients.back()->send(kc::test::httpRequest("GET", "/events?net=192.168.1.50:9100", page));
    if (!clients.back()->readUntil("retry: 2000\n\n", 10s)) {
      std::printf("stream %d did not open\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);
  const long rss16 = status("VmRSS:"), threads16 = status("Threads:");

  std::vector<double> printerTimes;
  for (int n = 0; n < 50; ++n) {
    const std::string needle = state ? "\"reason\":\"\",\"state\":\"ready\"" : "\"state\":\"not-ready\"";
    std::vector<double> took(streams, -1);
    std::vector<std::thread> readers;
    const auto start = Clock::now();
    state = !state;
    for (int i = 0; i < streams; ++i)
      readers.emplace_back([&, i] {
        if (clients[i]->readUntil(needle, 15s)) took[i] = ms(Clock::now() - start);
      });
    for (auto& t : readers) t.join();
    printerTimes.insert(printerTimes.end(), took.begin(), took.end());
  }

  std::vector<double> jobTimes;
  for (int n = 0; n < 50; ++n) {
    kc::JobRecord r;
    r.Job = "bench-" + std::to_string(n);
    r.IP = "192.168.1.50";
    r.Port = 9100;
    r.State = kc::JobState::printed;
    r.Created = r.Updated = 1765843200000;
    std::vector<double> took(streams, -1);
    std::vector<std::thread> readers;
    const auto start = Clock::now();
    hub->job(r);
    for (int i = 0; i < streams; ++i)
      readers.emplace_back([&, i] {
        if (clients[i]->readUntil("\"job\":\"" + r.Job + "\"", 15s)) took[i] = ms(Clock::now() - start);
      });
    for (auto& t : readers) t.join();
    jobTimes.insert(jobTimes.end(), took.begin(), took.end());
  }

  auto report = [](const char* what, const std::vector<double>& v) {
    const bool lost = std::any_of(v.begin(), v.end(), [](double d) { return d < 0; });
    std::printf("%s: median %.1f ms, p95 %.1f ms, max %.1f ms%s\n", what, percentile(v, 0.5), percentile(v, 0.95),
                percentile(v, 1.0), lost ? " (some never arrived)" : "");
  };
  report("printer change to event on 16 streams (50 changes)", printerTimes);
  report("job change to event on 16 streams (50 changes)", jobTimes);
  std::printf("16 streams: memory %+ld KiB, threads %+ld (%ld -> %ld)\n", rss16 - rss0, threads16 - threads0, threads0,
              threads16);

  // A page that never reads: a small receive buffer, and events go on.
  clients.clear();
  while (hub->streams() > 0) std::this_thread::sleep_for(10ms);
  const long rssBefore = status("VmRSS:");
  HttpClient stalled("127.0.0.1", server.port());
  stalled.send(kc::test::httpRequest("GET", "/events", page));
  while (hub->streams() == 0) std::this_thread::sleep_for(10ms);
  kc::JobRecord big;
  big.Job = "stalled";
  big.Printer = "Kitchen";
  big.State = kc::JobState::held;
  big.Reason = std::string(900, 'x');
  std::size_t published = 0;
  long rssMost = rssBefore;
  const auto start = Clock::now();
  while (hub->streams() > 0 && Clock::now() - start < 30s) {
    hub->job(big);
    published += kc::eventText("job", kc::jobValue(big)).size();
    if (published % (64 * 1024) < 1024) rssMost = std::max(rssMost, status("VmRSS:"));
  }
  std::printf(
      "a stream that never reads: let go after %.1f ms, %zu KiB of events published to it (the kernel's buffers "
      "took the rest); memory at most %+ld KiB meanwhile\n",
      ms(Clock::now() - start), published / 1024, rssMost - rssBefore);
  server.stop();
  serving.join();
  return 0;
}
