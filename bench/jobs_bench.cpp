// The kept print jobs, measured (run by hand, in a network namespace of its
// own: the ESC/POS stand-in listens on a loopback address):
//   jobs_bench [FOLDER]
// - what a "job" adds to a print: the record written and flushed before the
//   slip goes out (median and p99 of 300);
// - a store with 1000 held slips of 4 KiB: how long opening it takes and the
//   process's memory with it open (and the keeper's worker running);
// - how long after its printer becomes ready a held slip has printed, alone,
//   while another printer's held slips take their time, and while 5
//   switched-off printers and 4 that never confirm have held slips too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "job_keeper.h"
#include "support/escpos_printer.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::int64_t wallMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

kc::JobRecord job(std::string id, kc::JobState state) {
  kc::JobRecord r;
  r.Job = std::move(id);
  r.State = state;
  r.IP = "127.0.0.1";  // nothing listens there: the worker keeps them
  r.Port = 9109;
  r.Created = r.Updated = wallMs();
  r.Expires = r.Created + 900000;
  r.Held = state == kc::JobState::held;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  kc::test::TempDir tmp("kc jobs bench");
  const std::string folder = argc > 1 ? argv[1] : tmp.str();

  {
    kc::JobStore store(folder + "/flush");
    if (store.open(wallMs())) return 1;
    std::vector<double> took;
    for (int i = 0; i < 300; ++i) {
      auto t = Clock::now();
      auto added = store.add(job("p-" + std::to_string(i), kc::JobState::printing), "slip");
      took.push_back(ms(Clock::now() - t));
      if (added.error) return 1;
    }
    std::sort(took.begin(), took.end());
    std::printf("a job's record before the print (write, flush, rename, folder flush): median %.2f ms, p99 %.2f ms\n",
                took[took.size() / 2], took[took.size() * 99 / 100]);
  }

  const std::string slip(4096, 'x');
  {
    kc::JobStore store(folder + "/held");
    if (store.open(wallMs())) return 1;
    for (int i = 0; i < 1000; ++i)
      if (store.add(job("h-" + std::to_string(i), kc::JobState::held), slip).error) return 1;
  }
  const long before = rssKiB();
  auto t = Clock::now();
  kc::JobStore store(folder + "/held");
  if (store.open(wallMs())) return 1;
  const double opened = ms(Clock::now() - t);
  {
    // Their printer is not there: the worker asks and keeps them.
    kc::KeeperPrint print = kc::keeperPrint();
    kc::JobKeeper keeper(store, print);
    const double serving = ms(Clock::now() - t);
    std::printf(
        "opening a store of %zu held slips of 4 KiB: %.1f ms (with the keeper started: %.1f ms); "
        "memory %ld KiB more, %ld KiB in all\n",
        store.heldCount(), opened, serving, rssKiB() - before, rssKiB());
  }

  kc::test::EscposPrinter::Options o;
  o.mode = kc::test::EscposPrinter::Mode::outOfPaper;
  kc::test::EscposPrinter printer(o);
  kc::JobStore one(folder + "/ready");
  if (one.open(wallMs())) return 1;
  kc::JobKeeper keeper(one, kc::keeperPrint());
  std::vector<double> delays;
  for (int i = 0; i < 5; ++i) {
    printer.setMode(kc::test::EscposPrinter::Mode::outOfPaper);
    kc::JobOrder order;
    order.job = "r-" + std::to_string(i);
    order.ip = printer.ip();
    order.port = printer.port();
    order.data = "slip " + std::to_string(i);
    order.hold = true;
    if (keeper.submit(order).kind != kc::JobAnswer::Kind::held) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 700 * i));  // paper comes at some moment
    auto ready = Clock::now();
    printer.setMode(kc::test::EscposPrinter::Mode::ready);
    while (keeper.find(order.job)->State != kc::JobState::printed && Clock::now() - ready < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delays.push_back(ms(Clock::now() - ready));
  }
  std::printf("from the printer ready to the held slip printed (5 tries, polls every 2 s):");
  for (double d : delays) std::printf(" %.0f ms", d);
  std::printf("\n");

  // The same while another printer takes its time: a one-way clone whose
  // held slips each end as unknown only after the wait for an answer.
  kc::test::EscposPrinter::Options so;
  so.mode = kc::test::EscposPrinter::Mode::outOfPaper;
  kc::test::EscposPrinter slow(so);
  delays.clear();
  for (int i = 0; i < 3; ++i) {
    printer.setMode(kc::test::EscposPrinter::Mode::outOfPaper);
    slow.setMode(kc::test::EscposPrinter::Mode::outOfPaper);
    for (int k = 0; k < 3; ++k) {
      kc::JobOrder order;
      order.job = "s-" + std::to_string(i) + "-" + std::to_string(k);
      order.ip = slow.ip();
      order.port = slow.port();
      order.data = "slow slip";
      order.hold = true;
      if (keeper.submit(order).kind != kc::JobAnswer::Kind::held) return 1;
    }
    kc::JobOrder order;
    order.job = "q-" + std::to_string(i);
    order.ip = printer.ip();
    order.port = printer.port();
    order.data = "slip " + std::to_string(i);
    order.hold = true;
    if (keeper.submit(order).kind != kc::JobAnswer::Kind::held) return 1;
    slow.setMode(kc::test::EscposPrinter::Mode::silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the slow one's turn has begun
    auto ready = Clock::now();
    printer.setMode(kc::test::EscposPrinter::Mode::ready);
    while (keeper.find(order.job)->State != kc::JobState::printed && Clock::now() - ready < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delays.push_back(ms(Clock::now() - ready));
    // Let the slow one's slips end before the next try.
    while (keeper.find("s-" + std::to_string(i) + "-2")->State == kc::JobState::held &&
           Clock::now() - ready < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("the same while another printer's 3 held slips each take the full wait (3 tries):");
  for (double d : delays) std::printf(" %.0f ms", d);
  std::printf("\n");

  // Printers that would hold workers: 5 switched off (a connect nobody
  // answers: a listener whose queue is full, so each try takes the whole
  // connect limit) and 4 that take each slip and never confirm it in time.
  std::vector<int> sockets;
  std::vector<std::string> off;
  for (int i = 0; i < 5; ++i) {
    const std::string ip = "127.0.27." + std::to_string(10 + i);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 0) != 0) return 1;
    sockets.push_back(l);
    for (int k = 0; k < 3; ++k) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      fcntl(c, F_SETFL, O_NONBLOCK);
      (void)connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      sockets.push_back(c);
    }
    off.push_back(ip);
  }
  std::vector<std::unique_ptr<kc::test::EscposPrinter>> never;
  for (int i = 0; i < 4; ++i) {
    kc::test::EscposPrinter::Options no;
    no.mode = kc::test::EscposPrinter::Mode::outOfPaper;
    no.printTime = std::chrono::seconds(120);
    never.push_back(std::make_unique<kc::test::EscposPrinter>(no));
  }
  kc::JobStore busy(folder + "/busy");
  if (busy.open(wallMs())) return 1;
  kc::JobKeeper crowded(busy, kc::keeperPrint());
  auto hold = [&](const std::string& id, const std::string& ip, std::uint16_t port) {
    kc::JobOrder order;
    order.job = id;
    order.ip = ip;
    order.port = port;
    order.data = "slip " + id;
    order.hold = true;
    return crowded.submit(order).kind == kc::JobAnswer::Kind::held;
  };
  {
    // Each first try waits out the connect limit: side by side.
    std::vector<std::thread> first;
    for (std::size_t i = 0; i < off.size(); ++i)
      first.emplace_back([&, i] { (void)hold("off-" + std::to_string(i), off[i], 9100); });
    for (std::size_t i = 0; i < never.size(); ++i)
      for (int k = 0; k < 4; ++k)
        if (!hold("never-" + std::to_string(i) + "-" + std::to_string(k), never[i]->ip(), never[i]->port())) return 1;
    for (auto& th : first) th.join();
  }
  for (auto& p : never) p->setMode(kc::test::EscposPrinter::Mode::ready);
  delays.clear();
  for (int i = 0; i < 3; ++i) {
    printer.setMode(kc::test::EscposPrinter::Mode::outOfPaper);
    const std::string id = "c-" + std::to_string(i);
    if (!hold(id, printer.ip(), printer.port())) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + 700 * i));  // the others' turns have begun
    auto ready = Clock::now();
    printer.setMode(kc::test::EscposPrinter::Mode::ready);
    while (crowded.find(id)->State != kc::JobState::printed && Clock::now() - ready < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delays.push_back(ms(Clock::now() - ready));
  }
  std::printf("the same while 5 switched-off printers and 4 that never confirm have held slips (3 tries):");
  for (double d : delays) std::printf(" %.0f ms", d);
  std::printf(" (target: within 2500 ms)\n");
  crowded.stop();
  for (int fd : sockets) close(fd);
  return 0;
}
