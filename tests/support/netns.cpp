/*
 * Drives the `ip` tool to create, configure and delete network namespaces, and runs code on a
 * thread moved into one. Netns adds the namespace and brings its loopback up; each member ip call
 * prefixes "-n NAME" and clears ok_ for good once a command fails.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "os.h"
#include "testutil.h"

namespace kc::test {

bool ip(const std::vector<std::string>& args, std::string* log) {
  TempDir dir("ip");
  std::string out = utf8(dir.path() / "out");
  auto status = runAndWait({"ip", args, plainStart(), "", std::nullopt, out});
  bool ok = status && *status == 0;
  if (!ok && log) {
    *log += "ip";
    for (const auto& a : args) *log += " " + a;
    *log += ": " + readText(dir.path() / "out");
  }
  return ok;
}

Netns::Netns(const std::string& hint) {
  static std::atomic<int> counter{0};
  // The pid keeps names apart across test processes and the counter within one: hint "lan", pid
  // 4242, third instance gives "kc-lan-4242-2".
  name_ = "kc-" + hint + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ok_ = test::ip({"netns", "add", name_}, &error_);
  if (ok_) ok_ = ip({"link", "set", "lo", "up"});
}

Netns::~Netns() { test::ip({"netns", "del", name_}); }

bool Netns::ip(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  bool good = test::ip(all, &error_);
  ok_ = ok_ && good;
  return good;
}

bool Netns::run(const std::function<void()>& fn) const {
  bool entered = false;
  // setns moves only the calling thread, so a fresh thread enters the namespace while the caller
  // stays put; join makes fn finish before run returns.
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace kc::test
