// Wall time and peak memory of one LAN scan of a /24 block, in network
// namespaces of its own (nothing leaves them). Run as root:
//   build/linux/bench/scan_bench
// Three blocks: every host silent (each probe runs into its 700 ms limit),
// every host refusing, and 20 hosts answering. The scan itself runs in a
// child process inside the client's namespace, so that its peak resident
// size is its own.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "discovery.h"
#include "os.h"
#include "support/netns.h"
#include "support/replyserver.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// In the client's namespace: scan `runs` times, print one line per run.
int scanRuns(int runs) {
  long before = statusKb("VmHWM:");
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto found = kc::scan(8080);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %d: %.1f ms, %zu found\n", i + 1, ms, found.size());
  }
  std::printf("peak RSS: %ld KiB before the first scan, %ld KiB after\n", before, statusKb("VmHWM:"));
  return 0;
}

struct Block {
  kc::test::Netns client{"bcli"};
  kc::test::Netns servers{"bsrv"};
  std::vector<std::unique_ptr<kc::test::ReplyServer>> hosts;

  // anyIp: the servers' namespace owns every other host of the block, so
  // hosts without a server refuse; without it they do not exist and stay silent.
  bool setUp(bool anyIp) {
    bool ok = client.ok() && servers.ok() &&
              client.ip({"link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", servers.name()}) &&
              client.ip({"addr", "add", "10.77.0.2/24", "dev", "vc"}) && client.ip({"link", "set", "vc", "up"}) &&
              servers.ip({"link", "set", "vs", "up"});
    if (ok && anyIp)
      ok = servers.ip({"addr", "add", "10.77.0.1/24", "dev", "vs"}) &&
           servers.ip({"route", "add", "local", "10.77.0.0/24", "dev", "lo"}) &&
           servers.ip({"route", "add", "10.77.0.2/32", "dev", "vs", "table", "local"});
    if (!ok) std::fprintf(stderr, "namespace setup failed: %s%s\n", client.error().c_str(), servers.error().c_str());
    return ok;
  }

  int measure(const char* self, int runs) {
    std::vector<std::string> args = client.exec();
    args.insert(args.end(), {self, "--scan", std::to_string(runs)});
    kc::test::TempDir dir("scan-bench");
    std::string out = kc::test::utf8(dir.path() / "out");
    auto status = kc::runAndWait({"ip", args, kc::plainStart(), "", std::nullopt, out});
    std::fputs(kc::test::readText(out).c_str(), stdout);
    std::fflush(stdout);
    return status ? *status : 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan") return scanRuns(std::stoi(argv[2]));
  std::string self = kc::exePath();
  int failed = 0;
  {
    std::printf("== every host silent (target: at most 2.3 s)\n");
    Block b;
    failed |= !b.setUp(false) || b.measure(self.c_str(), 3);
  }
  {
    std::printf("== every host refusing (target: at most 150 ms)\n");
    Block b;
    failed |= !b.setUp(true) || b.measure(self.c_str(), 5);
  }
  {
    std::printf("== 20 hosts answering, the others refusing (target: at most 200 ms)\n");
    Block b;
    bool ok = b.setUp(true);
    for (int host = 10; ok && host < 30; ++host)
      ok = b.servers.run([&] {
        b.hosts.push_back(std::make_unique<kc::test::ReplyServer>(
            "10.77.0." + std::to_string(host), 8080, [host](const std::string&) {
              return kc::test::ok200(R"({"app":"kelmor-cloud","desktop":true,"name":"host )" + std::to_string(host) +
                                     "\"}");
            }));
      }) && b.hosts.back()->listening();
    failed |= !ok || b.measure(self.c_str(), 5);
  }
  return failed;
}
