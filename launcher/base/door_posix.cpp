// Doors on Linux: an abstract unix socket named with the user's id. Its name
// lives in the network namespace (as the helper port does) and in no folder,
// so no other user can plant a folder, link or file in its way, and helpers
// of parallel namespaces never meet. Another user could bind the name first
// only where it could as well take the port; a knocker checks the holder's
// user, the holder the knocker's.
//
// The talk, one line each, every step bounded by doorStep:
//   holder: "door PID WORD"     (at once, on accepting)
//   asker:  "leave PID WORD"    (PID: the holder it asks)
//   holder: "yes" | "no"
// An asker that closed its end before the holder read its question has
// withdrawn it: the holder ignores it. The holder's "yes" is the decision: it
// leaves only once "yes" is in the asker's socket, and an asker that gives up
// shuts its socket first (after which no "yes" can be sent) and then reads
// what had come, so that both sides agree on whether the holder left.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "door.h"

namespace kc {
namespace {

using Clock = std::chrono::steady_clock;

// Talks a holder keeps at once; past it the oldest goes, so that silent
// connections of the user's own programs never stop a knock.
constexpr std::size_t maxTalks = 8;
constexpr std::size_t maxLine = 128;

std::string abstractName(const std::string& name) { return "kelmor-door-" + std::to_string(getuid()) + "-" + name; }

socklen_t address(const std::string& name, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  const std::string n = abstractName(name);
  if (n.size() + 1 > sizeof a.sun_path) return 0;
  std::memcpy(a.sun_path + 1, n.data(), n.size());
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n.size());
}

bool sameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// The process that holds the other end (for a listener's: the one that
// listened); 0 when it cannot be told.
std::uint64_t peerProcess(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 ? std::uint64_t(cred.pid) : 0;
}

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<std::int64_t>(left, 0, 1 << 30));
}

bool sendAll(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(text.size());
}

// "VERB PID WORD" with VERB `verb`.
std::optional<DoorHolder> parseLine(std::string_view line, std::string_view verb) {
  if (line.substr(0, verb.size()) != verb || line.size() <= verb.size() || line[verb.size()] != ' ') return {};
  line.remove_prefix(verb.size() + 1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {};
  DoorHolder h;
  const auto pid = line.substr(0, space);
  auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), h.process);
  if (ec != std::errc() || end != pid.data() + pid.size() || pid.empty()) return {};
  h.word = std::string(line.substr(space + 1));
  if (!doorWordOK(h.word)) return {};
  return h;
}

// One line (without its line break) before `deadline`; nothing on its end,
// an error, the time limit, a longer line or bytes after it.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string got;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[maxLine];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return {};
    got.append(buf, std::size_t(n));
    const auto nl = got.find('\n');
    if (nl != std::string::npos) {
      if (nl + 1 != got.size()) return {};
      got.pop_back();
      return got;
    }
    if (got.size() > maxLine) return {};
  }
}

}  // namespace

struct Door::State {
  std::string word;
  Leave leave;
  Gone gone;
  int listener = -1;
  int stopper[2] = {-1, -1};  // written to when the door closes
  std::atomic<bool> left{false};
  std::thread waiter;
};

struct Knock::State {
  int fd = -1;
  DoorHolder holder;
};

std::string doorPath(const std::string& name) {
  sockaddr_un a;
  return address(name, a) ? "@" + abstractName(name) : std::string();
}

namespace {

struct Talk {
  int fd = -1;
  Clock::time_point deadline;
  std::string got;
};

// The holder's thread: accepts, says who holds the door, and reads each
// talk's question within its limit.
void holdOpen(const std::shared_ptr<Door::State>& s) {
  std::vector<Talk> talks;
  auto drop = [&](std::size_t i) {
    close(talks[i].fd);
    talks.erase(talks.begin() + std::ptrdiff_t(i));
  };
  const std::string hello = "door " + std::to_string(getpid()) + " " + s->word + "\n";
  for (;;) {
    std::vector<pollfd> p = {{s->listener, POLLIN, 0}, {s->stopper[0], POLLIN, 0}};
    Clock::time_point next = Clock::time_point::max();
    for (const Talk& t : talks) {
      p.push_back({t.fd, POLLIN, 0});
      next = std::min(next, t.deadline);
    }
    const int r = poll(p.data(), nfds_t(p.size()), talks.empty() ? -1 : msLeft(next));
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && p[1].revents) break;
    // Talks are handled from the last, so that dropping one keeps the
    // indexes of those still to look at.
    for (std::size_t i = talks.size(); i-- > 0;) {
      Talk& t = talks[i];
      const short ev = r > 0 ? p[i + 2].revents : short(0);
      if (!ev) {
        if (Clock::now() >= t.deadline) drop(i);
        continue;
      }
      char buf[maxLine];
      const ssize_t n = recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // withdrawn, or never asked
        drop(i);
        continue;
      }
      t.got.append(buf, std::size_t(n));
      const auto nl = t.got.find('\n');
      if (nl == std::string::npos) {
        if (t.got.size() > maxLine) drop(i);
        continue;
      }
      auto asker = nl + 1 == t.got.size() ? parseLine(std::string_view(t.got).substr(0, nl), "leave")
                                          : std::optional<DoorHolder>();
      // A question meant for another process, or one whose asker has gone
      // since it asked, is no question.
      pollfd q = {t.fd, POLLRDHUP, 0};
      if (!asker || asker->process != std::uint64_t(getpid()) || poll(&q, 1, 0) != 0) {
        drop(i);
        continue;
      }
      if (!s->leave(asker->word)) {
        (void)sendAll(t.fd, "no\n");
        drop(i);
        continue;
      }
      // An asker that gave up while this holder decided cannot be sent the
      // answer: the holder then stays.
      if (!sendAll(t.fd, "yes\n")) {
        drop(i);
        continue;
      }
      // Leaving. The asker's connection stays open until this process ends:
      // its end is what the asker waits for.
      close(s->listener);
      s->listener = -1;
      talks.erase(talks.begin() + std::ptrdiff_t(i));
      for (Talk& other : talks) close(other.fd);
      s->left = true;
      if (s->gone) s->gone(asker->word);
      return;
    }
    if (r > 0 && (p[0].revents & POLLIN)) {
      const int c = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      // Another user's process (root's included) gets nothing.
      if (!sameUser(c) || !sendAll(c, hello)) {
        close(c);
        continue;
      }
      if (talks.size() >= maxTalks) drop(0);
      talks.push_back({c, Clock::now() + doorStep, {}});
    }
  }
  for (Talk& t : talks) close(t.fd);
}

}  // namespace

std::unique_ptr<Door> Door::hold(const std::string& name, const std::string& word, Leave leave, std::string& why,
                                 Gone gone) {
  sockaddr_un a;
  const socklen_t len = address(name, a);
  if (!len || !doorWordOK(word)) {
    why = "the door's name or word cannot be used";
    return nullptr;
  }
  auto s = std::make_shared<State>();
  s->word = word;
  s->leave = std::move(leave);
  s->gone = std::move(gone);
  s->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listener < 0) {
    why = std::string("no socket for the door (") + std::strerror(errno) + ")";
    return nullptr;
  }
  if (bind(s->listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(s->listener, 16) != 0) {
    why = errno == EADDRINUSE ? "its name is held by another process"
                              : std::string("the door cannot be held (") + std::strerror(errno) + ")";
    close(s->listener);
    return nullptr;
  }
  if (pipe2(s->stopper, O_CLOEXEC) != 0) {
    why = std::string("the door cannot be held (") + std::strerror(errno) + ")";
    close(s->listener);
    return nullptr;
  }
  try {
    s->waiter = std::thread([s] { holdOpen(s); });
  } catch (...) {
    why = "no thread for the door";
    close(s->listener);
    close(s->stopper[0]);
    close(s->stopper[1]);
    return nullptr;
  }
  return std::unique_ptr<Door>(new Door(std::move(s)));
}

Door::~Door() {
  if (!state_) return;
  char b = 0;
  (void)!write(state_->stopper[1], &b, 1);
  if (state_->waiter.joinable()) state_->waiter.join();
  if (state_->listener >= 0) close(state_->listener);
  close(state_->stopper[0]);
  close(state_->stopper[1]);
}

Knock::Knock(std::unique_ptr<State> s) : state_(std::move(s)) {}

Knock::~Knock() {
  if (state_ && state_->fd >= 0) close(state_->fd);
}

const DoorHolder& Knock::holder() const { return state_->holder; }

std::unique_ptr<Knock> Knock::open(const std::string& name, std::string& why) {
  sockaddr_un a;
  const socklen_t len = address(name, a);
  if (!len) {
    why = "its door has no name";
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "no socket for its door";
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->fd = fd;
  Knock k(std::move(s));
  // A full queue (a holder that is stopped or busy) makes connect wait; the
  // send limit bounds that wait.
  const timeval limit = {time_t(doorStep.count() / 1000), suseconds_t(doorStep.count() % 1000 * 1000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    const int e = errno;
    why = e == EAGAIN || e == EINPROGRESS || e == ETIMEDOUT || e == EINTR
              ? "its door did not open within " + std::to_string(doorStep.count()) + " ms"
          : e == EACCES || e == EPERM ? "its door is not this user's"
                                      : "it has no door";
    return nullptr;
  }
  if (!sameUser(fd)) {
    why = "its door is not this user's";
    return nullptr;
  }
  auto hello = readLine(fd, Clock::now() + doorStep);
  auto holder = hello ? parseLine(*hello, "door") : std::nullopt;
  if (!holder) {
    why = "its door did not say who holds it within " + std::to_string(doorStep.count()) + " ms";
    return nullptr;
  }
  // A program that says it is another process (to pass for a helper, or
  // to have another one asked) is not the holder.
  if (holder->process != peerProcess(fd)) {
    why = "its door named a process that does not hold it";
    return nullptr;
  }
  k.state_->holder = *holder;
  return std::make_unique<Knock>(std::move(k.state_));
}

Knock::Answer Knock::ask(std::string_view word, std::chrono::milliseconds limit) {
  if (state_->fd < 0 || !doorWordOK(word)) return Answer::none;
  const std::string question = "leave " + std::to_string(state_->holder.process) + " " + std::string(word) + "\n";
  std::optional<std::string> answer;
  if (send(state_->fd, question.data(), question.size(), MSG_NOSIGNAL) == ssize_t(question.size()))
    answer = readLine(state_->fd, Clock::now() + limit);
  if (!answer) {
    // Giving up: once shut, the holder can no longer say "yes" (it then
    // stays); one it said just before is still here to read.
    (void)shutdown(state_->fd, SHUT_RDWR);
    char buf[8];
    const ssize_t n = recv(state_->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 4 && std::string_view(buf, 4) == "yes\n") {
      // Its end can no longer be seen on this connection; the holder's
      // process is waited for no more.
      close(state_->fd);
      state_->fd = -1;
      return Answer::leaves;
    }
  }
  if (answer && *answer == "yes") return Answer::leaves;
  // Closing withdraws a question that has not been read yet.
  close(state_->fd);
  state_->fd = -1;
  return answer && *answer == "no" ? Answer::stays : Answer::none;
}

bool Knock::waitGone(std::chrono::milliseconds limit) {
  if (state_->fd < 0) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p = {state_->fd, POLLIN, 0};
    const int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // The holder sends nothing more: readable means its end (or an error,
    // which also comes only from its side).
    char b;
    const ssize_t n = read(state_->fd, &b, 1);
    if (n <= 0) return true;
  }
}

}  // namespace kc
