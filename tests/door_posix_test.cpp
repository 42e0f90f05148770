// The door's socket on POSIX: in a folder of the user's alone, and a knock
// from another user's process is refused.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "door.h"

namespace kc {
namespace {

using namespace std::chrono_literals;

TEST(DoorPosix, TheFolderIsTheUsersAlone) {
  const std::string path = doorPath("kc-test-folder");
  ASSERT_FALSE(path.empty());
  struct stat st {};
  ASSERT_EQ(lstat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// A process of another user (nobody) knocks on the exact socket: nothing
// reaches the holder.
TEST(DoorPosix, AnotherUsersKnockIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "only root can run a process as another user here";
  const std::string name = "kc-test-other-" + std::to_string(getpid());
  std::atomic<bool> ours{false};  // set just before this process knocks
  std::promise<bool> knocked;
  auto door = Door::hold(name, [&] { knocked.set_value(ours.load()); });
  ASSERT_TRUE(door);
  const std::string path = doorPath(name);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(0);  // refused
    (void)!write(fd, "L", 1);
    char b;
    // The holder closes a stranger's connection: read ends with 0.
    _exit(read(fd, &b, 1) == 0 ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status);
  // The door takes the first knock only: it must be this user's.
  ours = true;
  std::string why;
  auto k = knock(name, why);
  ASSERT_TRUE(k) << why;
  auto first = knocked.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
}

}  // namespace
}  // namespace kc
