// Doors on POSIX: a unix socket in a folder of the user's alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "door.h"
#include "os.h"

namespace kc {
namespace {

// A folder that only this user can enter: $XDG_RUNTIME_DIR (the session's,
// 0700 by its definition), else /tmp/kelmor-UID made 0700 and checked, so
// that a folder planted by another user is never used.
std::string privateFolder() {
  auto owned = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
  };
  std::string runtime = getEnv("XDG_RUNTIME_DIR").value_or("");
  if (!runtime.empty() && owned(runtime)) return runtime;
  std::string folder = "/tmp/kelmor-" + std::to_string(getuid());
  (void)mkdir(folder.c_str(), 0700);
  return owned(folder) ? folder : std::string();
}

bool sameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool address(const std::string& path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  return true;
}

constexpr char knockByte = 'L';

}  // namespace

struct Door::State {
  std::string path;
  std::atomic<bool> knocked{false};
  int listener = -1;
  int stopper[2] = {-1, -1};  // written to when the door closes
  std::thread waiter;
};

struct Knock::State {
  int fd = -1;
};

std::string doorPath(const std::string& name) {
  std::string folder = privateFolder();
  return folder.empty() ? std::string() : folder + "/" + name + ".door";
}

std::unique_ptr<Door> Door::hold(const std::string& name, std::function<void()> onKnock) {
  sockaddr_un a;
  const std::string path = doorPath(name);
  if (!address(path, a)) return nullptr;
  auto s = std::make_shared<State>();
  s->path = path;
  s->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listener < 0) return nullptr;
  if (pipe2(s->stopper, O_CLOEXEC) != 0) {
    close(s->listener);
    return nullptr;
  }
  // A door left by a process that has ended, or by one that is leaving (it
  // has stopped listening for knocks), gives way.
  (void)unlink(path.c_str());
  if (bind(s->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s->listener, 4) != 0) {
    close(s->listener);
    close(s->stopper[0]);
    close(s->stopper[1]);
    return nullptr;
  }
  s->waiter = std::thread([s, onKnock = std::move(onKnock)] {
    for (;;) {
      pollfd p[2] = {{s->listener, POLLIN, 0}, {s->stopper[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int c = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Another user's process (root's included) is no knock; nor is a
      // connection that does not say so within a second.
      char b = 0;
      pollfd q = {c, POLLIN, 0};
      if (!sameUser(c) || poll(&q, 1, 1000) != 1 || read(c, &b, 1) != 1 || b != knockByte) {
        close(c);
        continue;
      }
      // The knocker's connection stays open until this process ends: its
      // end is what the knocker waits for.
      s->knocked = true;
      onKnock();
      return;
    }
  });
  return std::unique_ptr<Door>(new Door(std::move(s)));
}

Door::~Door() {
  if (!state_) return;
  char b = 0;
  (void)!write(state_->stopper[1], &b, 1);
  if (state_->waiter.joinable()) state_->waiter.join();
  // A door closed by its holder goes; one that took a knock is left to the
  // newer holder, who may have put its own there already.
  if (!state_->knocked) (void)unlink(state_->path.c_str());
  close(state_->listener);
  close(state_->stopper[0]);
  close(state_->stopper[1]);
}

Knock::Knock(std::unique_ptr<State> s) : state_(std::move(s)) {}

Knock::~Knock() {
  if (state_ && state_->fd >= 0) close(state_->fd);
}

bool Knock::waitGone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p = {state_->fd, POLLIN, 0};
    const int r = poll(&p, 1, int(std::max<std::int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // The holder sends nothing: readable means its end (or an error, which
    // also comes only from its side).
    char b;
    const ssize_t n = read(state_->fd, &b, 1);
    if (n <= 0) return true;
  }
}

std::unique_ptr<Knock> knock(const std::string& name, std::string& why) {
  sockaddr_un a;
  const std::string path = doorPath(name);
  if (!address(path, a)) {
    why = "no private folder for its door";
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "no socket for its door";
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    why = errno == EACCES ? "its door is not this user's" : "it has no door";
    close(fd);
    return nullptr;
  }
  if (!sameUser(fd)) {
    why = "its door is not this user's";
    close(fd);
    return nullptr;
  }
  if (send(fd, &knockByte, 1, MSG_NOSIGNAL) != 1) {
    why = "its door did not take the knock";
    close(fd);
    return nullptr;
  }
  auto s = std::make_unique<Knock::State>();
  s->fd = fd;
  return std::make_unique<Knock>(std::move(s));
}

}  // namespace kc
