// The door's socket on Linux: a name in the network namespace and in no
// folder; another user's process can neither knock nor pass for the holder.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "door.h"

namespace kc {
namespace {

using namespace std::chrono_literals;

std::string name(const char* what) { return std::string("kc-test-") + what + "-" + std::to_string(getpid()); }

// The abstract address of a door, as another program would form it.
socklen_t addressOf(const std::string& n, sockaddr_un& a) {
  const std::string path = doorPath(n);
  a = {};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, path.data() + 1, path.size() - 1);
  return socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
}

// Runs `body` in a child process; its exit status (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(DoorPosix, ANameInTheNamespaceNotAFolder) {
  const std::string path = doorPath("kc-test-folder");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path, "@kelmor-door-" + std::to_string(getuid()) + "-kc-test-folder");
}

// Without XDG_RUNTIME_DIR, whatever another user left at /tmp/kelmor-UID
// (a folder open to all, one of its own, a link, a file) is no hindrance.
// In a mount namespace of its own, so that no other run meets the plant.
TEST(DoorPosix, WhatLiesInTmpIsNoHindrance) {
  if (getuid() != 0) GTEST_SKIP() << "only root can make a mount namespace here";
  const std::string plant = "/tmp/kelmor-" + std::to_string(getuid());
  const std::vector<std::function<int()>> plants = {
      [&] { return mkdir(plant.c_str(), 0777) || chown(plant.c_str(), 65534, 65534); },
      [&] { return mkdir(plant.c_str(), 0700) || chown(plant.c_str(), 65534, 65534); },
      [&] { return symlink("/", plant.c_str()); },
      [&] {
        FILE* f = std::fopen(plant.c_str(), "w");
        return f ? std::fclose(f) : 1;
      },
  };
  for (std::size_t i = 0; i < plants.size(); ++i) {
    const int status = inChild([&] {
      if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return 10;
      unsetenv("XDG_RUNTIME_DIR");
      if (plants[i]() != 0) return 11;
      std::string why;
      auto door = Door::hold(
          "kc-test-tmp", "1.0.0", [](std::string_view) { return false; }, why);
      if (!door) return 12;
      auto k = Knock::open("kc-test-tmp", why);
      return k && k->holder().word == "1.0.0" ? 0 : 13;
    });
    EXPECT_EQ(status, 0) << "plant " << i;
  }
}

// A door of another network namespace is not seen: parallel runs of the
// helper, each with its port in a namespace of its own, never meet.
TEST(DoorPosix, EachNetworkNamespaceHasItsOwn) {
  if (getuid() != 0) GTEST_SKIP() << "only root can make a network namespace here";
  const std::string n = name("netns");
  std::string why;
  auto door = Door::hold(
      n, "1.0.0", [](std::string_view) { return true; }, why);
  ASSERT_TRUE(door) << why;
  sockaddr_un a;
  const socklen_t len = addressOf(n, a);
  const int status = inChild([&] {
    if (unshare(CLONE_NEWNET) != 0) return 10;
    std::string w;
    if (Knock::open(n, w)) return 11;
    // The name is free there (bound by hand: the child of a threaded
    // process starts no thread of its own).
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  auto k = Knock::open(n, why);
  ASSERT_TRUE(k) << why;
  EXPECT_EQ(k->holder().word, "1.0.0");
}

// A process of another user (nobody) knocks on the exact name: it hears
// nothing and nothing reaches the holder; and one that holds the name first
// is not taken for the user's helper.
TEST(DoorPosix, AnotherUserCanNeitherKnockNorHold) {
  if (getuid() != 0) GTEST_SKIP() << "only root can run a process as another user here";
  const std::string n = name("other");
  std::promise<std::string> asked;
  std::string why;
  auto door = Door::hold(
      n, "1.0.0",
      [&](std::string_view w) {
        asked.set_value(std::string(w));
        return false;
      },
      why);
  ASSERT_TRUE(door) << why;
  sockaddr_un a;
  const socklen_t len = addressOf(n, a);
  const int status = inChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;  // refused
    // The holder may have closed it already: no SIGPIPE for the child.
    (void)!send(fd, "leave 1 9.9.9\n", 14, MSG_NOSIGNAL);
    char b;
    // The holder closes a stranger's connection without a word.
    return read(fd, &b, 1) <= 0 ? 1 : 2;
  });
  EXPECT_TRUE(status == 0 || status == 1) << status;
  auto k = Knock::open(n, why);
  ASSERT_TRUE(k) << why;
  EXPECT_EQ(k->ask("9.9.9", 10s), Knock::Answer::stays);
  auto first = asked.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), "9.9.9");  // the first question it decided was this user's
  door.reset();

  // Another user holds the name first: the user's own start can hold no
  // door, and a knocker does not talk to the stranger.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) _exit(4);
    (void)!write(ready[1], "r", 1);
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c >= 0) (void)!send(c, "door 1 99.0.0\n", 14, MSG_NOSIGNAL);
    }
  }
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1);
  EXPECT_FALSE(Door::hold(
      n, "1.0.0", [](std::string_view) { return true; }, why));
  EXPECT_EQ(why, "its name is held by another process");
  EXPECT_FALSE(Knock::open(n, why));
  EXPECT_EQ(why, "its door is not this user's");
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// A program of the same user that holds the name first and says it is
// another process, of a newer build, is not taken for the holder: a start
// would otherwise end for a helper that does not serve.
TEST(DoorPosix, AHolderThatNamesAnotherProcessIsNoHolder) {
  const std::string n = name("forged");
  sockaddr_un a;
  const socklen_t len = addressOf(n, a);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  struct Case {
    std::string hello;
    bool opens;
  };
  const Case cases[] = {{"door 1 99.0.0\n", false},
                        {"door " + std::to_string(getpid() + 1) + " 99.0.0\n", false},
                        {"door 0 99.0.0\n", false},
                        {"door " + std::to_string(getpid()) + " 99.0.0\n", true}};
  for (const auto& c : cases) {
    std::thread answer([&] {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) return;
      (void)!write(conn, c.hello.data(), c.hello.size());
      char b;
      (void)!read(conn, &b, 1);  // until the knocker closes
      close(conn);
    });
    std::string why;
    auto k = Knock::open(n, why);
    EXPECT_EQ(bool(k), c.opens) << c.hello;
    if (!c.opens) {
      EXPECT_EQ(why, "its door named a process that does not hold it") << c.hello;
    }
    k.reset();
    answer.join();
  }
  close(fd);
}

// A holder that cannot take its knocks (stopped, or busy) with a full
// queue: opening its door ends within its limit, it never hangs.
TEST(DoorPosix, AFullQueueIsBounded) {
  const std::string n = name("full");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::string why;
  auto door = Door::hold(
      n, "1.0.0",
      [&](std::string_view) {
        entered.set_value();
        released.wait();
        return false;
      },
      why);
  ASSERT_TRUE(door) << why;
  auto first = Knock::open(n, why);
  ASSERT_TRUE(first) << why;
  auto asking = std::async(std::launch::async, [&] { return first->ask("2.0.0", 60s); });
  entered.get_future().wait();
  // Fill the queue: connections nobody accepts now.
  sockaddr_un a;
  const socklen_t len = addressOf(n, a);
  std::vector<int> queued;
  for (int i = 0; i < 1000; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  EXPECT_LT(queued.size(), 1000u);
  auto opening = std::async(std::launch::async, [&] {
    std::string w;
    return Knock::open(n, w) ? std::string("opened") : w;
  });
  ASSERT_EQ(opening.wait_for(60s), std::future_status::ready) << "opening the door hangs";
  EXPECT_EQ(opening.get(), "its door did not open within 1000 ms");
  release.set_value();
  EXPECT_EQ(asking.get(), Knock::Answer::stays);
  for (int fd : queued) close(fd);
}

}  // namespace
}  // namespace kc
