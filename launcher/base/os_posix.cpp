// POSIX stand-in for the Windows platform layer: the same behaviour where
// Linux has an equivalent, boxes on standard error, process groups in place
// of taskkill's process trees.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "os.h"

extern char** environ;

namespace kc {

const char pathSeparator = '/';

// stat follows links, so a link whose target is gone counts as missing.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads in 64 KiB blocks until read returns 0. An interrupted read is tried again. Any other read
// error gives nothing rather than part of the text.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // a folder, for one
    }
    if (n == 0) break;
    data.append(buf, std::size_t(n));
  }
  ::close(fd);
  return data;
}

// There are three guards. O_NOFOLLOW makes the open fail when the last part of the path is a
// symbolic link. fstat on the opened descriptor, not on the path, must show a regular file. The
// size must not exceed `most`.
std::optional<std::string> readPlainFile(const std::string& path, std::uint64_t most) {
  // Non-blocking so that opening a pipe nobody writes to returns at once.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > most) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is checked again while reading, since the file can grow after fstat. With most =
    // 100 and two blocks of 60, the second block makes 120 and the read gives nothing.
    if (n < 0 || data.size() + std::size_t(n) > most) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, std::size_t(n));
  }
  ::close(fd);
  return data;
}

// write may take only part of the data, so the rest is offered again until all is written. A write
// that returns 0 counts as a failure, since retrying it could loop for ever.
static bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

static std::string errnoText(int err) { return std::strerror(err); }

Error writeFile(const std::string& path, std::string_view data, bool executable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  bool ok = writeAll(fd, data);
  // errno is saved before close, which may change it. A close error is reported only when the
  // write itself went well, so the message names the first failure.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return "write " + path + ": " + errnoText(err);
  return std::nullopt;
}

RenameTry renameOver(const std::string& from, const std::string& to) {
  // Only EBUSY counts as busy. Any other error stops renameRetrying at once.
  if (::rename(from.c_str(), to.c_str()) == 0) return {true, false, {}};
  int err = errno;
  return {false, err == EBUSY, errnoText(err)};
}

Error replaceFile(const std::string& path, std::string_view data, const RenameFn& rename, bool executable) {
  // The temporary name carries the process id, e.g. "cfg.json.tmp4321", so two processes replacing
  // the same file never write into one temporary file.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0755 : 0644);
  if (fd < 0) return "open " + tmp + ": " + errnoText(errno);
  // fsync comes before the rename, so the name never points at content that is still only in
  // memory when the power fails.
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // On every failure the temporary file is unlinked so it does not stay behind. The message names
  // `path`, not the temporary name.
  if (!ok) {
    ::unlink(tmp.c_str());
    return "write " + path + ": " + errnoText(err);
  }
  RenameTry r = renameRetrying(tmp, path, rename);
  if (!r.ok) {
    ::unlink(tmp.c_str());
    return "write " + path + ": " + r.error;
  }
  return std::nullopt;
}

bool appendFile(const std::string& path, std::string_view data) {
  // O_APPEND makes each write land at the current end, even with other appenders. open creates a
  // missing file but not a missing folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data);
  ::close(fd);
  return ok;
}

Error makeDirs(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // i starts at 1 so that the leading "/" of an absolute path is never tried as an empty name.
  // Each "/" ends a prefix to create: for "/a/b" the loop tries "/a" and then "/a/b", and existing
  // ones give EEXIST and are passed over.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + part + ": " + errnoText(errno);
  }
  // EEXIST is also what a plain file of that name gives, so the result is checked to be a folder
  // at the end.
  if (!isDirectory(path)) return "mkdir " + path + ": not a directory";
  return std::nullopt;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::optional<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Error syncFolder(const std::string& path) {
  // O_DIRECTORY makes the open fail when the path is not a folder. errno from fsync is saved
  // before close can change it.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + errnoText(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return "fsync " + path + ": " + errnoText(err);
  return std::nullopt;
}

Error makePrivateDirs(const std::string& path) {
  if (Error e = makeDirs(path)) return e;
  // Only the last folder gets 0700; parents made on the way keep 0755.
  if (::chmod(path.c_str(), 0700) != 0) return "chmod " + path + ": " + errnoText(errno);
  return std::nullopt;
}

// Closing the descriptor ends the flock hold.
FileLock::~FileLock() { ::close(static_cast<int>(handle_)); }

std::unique_ptr<FileLock> tryLockFile(const std::string& path, Error* why) {
  // O_NOFOLLOW refuses a link placed at the lock path. A newly created lock file is 0600.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why) *why = "could not open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // flock holds belong to the open file: a second open in this process is
  // refused as another process's would be.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another open of the file holds it. `why` is then left as it was, so
    // callers can tell contention from failure.
    if (errno != EWOULDBLOCK && why) *why = "could not hold " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileLock>(fd);
}

bool sameFolder(std::string_view a, std::string_view b) {
  // Byte lengths that differ never match. Otherwise each byte must be equal, or be a letter as
  // std::isalpha sees it that is equal after std::tolower. So "/Data" matches "/data", but "/a1"
  // does not match "/a2".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && !(std::isalpha(x) && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

std::string exePath() {
  std::string buf(4096, '\0');
  // readlink writes no terminating null and cuts the name silently. A result that fills the whole
  // 4096-byte buffer may have been cut, so it gives "" as a failure does.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || std::size_t(n) >= buf.size()) return {};
  buf.resize(std::size_t(n));
  return buf;
}

// Only a leading "/" counts, so "~/x" and "x" are relative.
bool isAbsolutePath(std::string_view path) { return path.starts_with("/"); }

std::string userDataFolder() {
  // XDG_DATA_HOME="/srv/d" is taken as it is. "data" is relative and passed over; then
  // HOME="/home/u" gives "/home/u/.local/share".
  auto xdg = getEnv("XDG_DATA_HOME");
  if (xdg && xdg->starts_with("/")) return *xdg;
  // A relative home would put the data wherever the program was started.
  auto home = getEnv("HOME");
  if (!home || !home->starts_with("/")) return {};
  return joinPath({*home, ".local", "share"});
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  // The null check on environ itself covers a process whose environment was cleared; the list is
  // then empty.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  // The text is 19 characters, well within the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Without a desktop the boxes go to standard error; a question counts as Cancel.
static void box(const char* kind, std::string_view title, std::string_view text) {
  // The line is built whole, e.g. "error [Title] text\n", and handed to writeAll once.
  std::string line = std::string(kind) + " [" + std::string(title) + "] " + std::string(text) + "\n";
  writeAll(2, line);
}

void alert(std::string_view title, std::string_view text) { box("error", title, text); }

bool ask(std::string_view title, std::string_view text) {
  box("question", title, text);
  return false;
}

void info(std::string_view title, std::string_view text) { box("information", title, text); }

void infoAside(std::string_view title, std::string_view text) {
  try {
    // The lambda owns copies of title and text, since the views may no longer be valid once
    // infoAside has returned.
    std::thread([t = std::string(title), x = std::string(text)] { info(t, x); }).detach();
  } catch (...) {
    // No thread for a box: the box is not shown.
  }
}

namespace {

// Pairs each init with its destroy, so both objects are released on every return path of spawn.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The pointers point into `program` and `args`, which must outlive the spawn call. const_cast only
// meets posix_spawn's char* const[] parameter, and the trailing null ends argv.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns with input on /dev/null and output on `outputFile` (appended) or
// /dev/null; a bare name is looked up along PATH, as Windows does.
Started spawn(const Child& child) {
  Spawn s;
  // File actions run in the child in the order they are added, before the program starts.
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  int out = -1;
  if (!child.outputFile.empty())
    out = ::open(child.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // `out` is O_CLOEXEC, but dup2 onto 1 and 2 clears that flag on the copies. So only the standard
  // descriptors reach the program, and the original closes at exec.
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, out, 1);
    posix_spawn_file_actions_adddup2(&s.actions, out, 2);
  } else {
    // Descriptor 1 is opened on /dev/null and 2 is made a copy of it.
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  }
  if (!child.workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, child.workDir.c_str());
  // The child starts with no signal blocked and every signal at its default action, whatever the
  // caller had blocked or ignored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // A detached child gets a session (and process group) of its own, so that
  // it outlives us and kill can end it with everything it started.
  if (child.attrs.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&s.attr, flags);

  // envp points into envStore, which lives until the spawn call has copied it. A Child without env
  // passes the caller's own environment.
  std::vector<std::string> envStore = child.env ? *child.env : environment();
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto argv = argvOf(child.program, child.args);

  pid_t pid = 0;
  // A program without "/" goes through posix_spawnp and its PATH search; "./tool" or
  // "/usr/bin/tool" is used as given.
  int rc = child.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, child.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, child.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  // The parent's copy of the output file is closed whatever the outcome; the child has its own.
  if (out >= 0) ::close(out);
  Started r;
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, so rc itself is described.
    r.error = errnoText(rc);
    return r;
  }
  r.ok = true;
  r.pid = pid;
  return r;
}

}  // namespace

Started startChild(const Child& child) { return spawn(child); }

std::optional<int> runAndWait(const Child& child) {
  Started s = spawn(child);
  if (!s.ok) return std::nullopt;
  int status = 0;
  // The wait is restarted when a signal interrupts it. Any other error gives nothing, as a failed
  // start does.
  while (::waitpid(pid_t(s.pid), &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports 128 plus the signal number: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

// Background children lead a process group of their own: ending the group
// ends the child and whatever it started, as taskkill /T does.
void kill(std::int64_t pid) {
  // Ids outside 1..0x7fffffff are ignored. 0 and negative ids would name the caller's group or
  // other groups, and larger ones do not fit pid_t.
  if (pid <= 0 || pid > 0x7fffffff) return;
  // The negated id names the group the process leads. When no such group exists, as for a child
  // started without detached, only the process itself gets SIGKILL.
  if (::kill(-pid_t(pid), SIGKILL) != 0) ::kill(pid_t(pid), SIGKILL);
}

bool randomBytes(void* out, std::size_t size) {
  // getrandom may return fewer bytes than asked, so the rest is requested again. An interrupted
  // call is retried; 0 or an error gives false, and part of the buffer may already be filled.
  for (auto* p = static_cast<unsigned char*>(out); size > 0;) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

void limitHeapArenas() { mallopt(M_ARENA_MAX, 2); }
// malloc_trim(0) keeps no free padding at the top of the heap.
void releaseFreeMemory() { malloc_trim(0); }

}  // namespace kc
