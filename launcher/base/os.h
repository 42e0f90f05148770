// What the launcher needs of the operating system: files, the environment,
// message boxes and child processes. os_windows.cpp is the real thing;
// os_posix.cpp stands in on Linux for tests, sanitizers and benchmarks.
//
// Texts are UTF-8 throughout; only the Windows half converts to UTF-16, at
// the Win32 boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kc {

// "\" on Windows, "/" elsewhere.
extern const char pathSeparator;

// Joins the parts with the separator; an empty part contributes nothing, and
// a part that already ends in the separator (a drive root "E:\") gets none.
std::string joinPath(std::initializer_list<std::string_view> parts);

// Everything before the last separator ("" when there is none), but a root
// keeps its separator: the folder of "E:\x.exe" is "E:\" ("E:" alone would
// mean the current folder of drive E), that of "/x" is "/".
std::string parentPath(std::string_view path);

// How much of a Windows path names where it lies rather than a folder to
// create: "X:", a share "\\server\share", "\\?\X:", "\\?\UNC\server\share"
// (also with "\\.\" and "/" separators); 0 for a path with none of these.
std::size_t windowsRootLength(std::string_view path);

// --- Files -----------------------------------------------------------------

// A path exists when a status query on it succeeds.
bool fileExists(const std::string& path);
bool isDirectory(const std::string& path);
std::optional<std::string> readFile(const std::string& path);
// readFile for files another program may have planted: only a plain file
// (never a pipe, a device or, on POSIX, a link), and nothing when it holds
// more than `most` bytes.
std::optional<std::string> readPlainFile(const std::string& path, std::uint64_t most);
// Replaces the content in one write; a new file gets 0644 (0755 when executable).
[[nodiscard]] Error writeFile(const std::string& path, std::string_view data, bool executable = false);
// Writes a temporary file beside `path` and renames it over `path`, so that a
// crash leaves either the old content or the new one, never half of it.
// Virus scanners, indexers and sync tools open fresh files for a moment; a
// rename that fails because of such a holder is tried again for about a
// second. The temporary file never stays behind.
[[nodiscard]] Error replaceFile(const std::string& path, std::string_view data);

// One try of renaming `from` over `to`.
struct RenameTry {
  bool ok = false;
  bool busy = false;  // failed because another program holds one of the files
  std::string error;  // the system's text when not ok
};
using RenameFn = std::function<RenameTry(const std::string& from, const std::string& to)>;
// The system's rename (MoveFileExW with write-through on Windows).
RenameTry renameOver(const std::string& from, const std::string& to);
// replaceFile with the rename step given (tests put a flaky one in), and
// the new file executable (0755) or not.
[[nodiscard]] Error replaceFile(const std::string& path, std::string_view data, const RenameFn& rename,
                                bool executable);
[[nodiscard]] inline Error replaceFile(const std::string& path, std::string_view data, const RenameFn& rename) {
  return replaceFile(path, data, rename, false);
}
// replaceFile for a program (0755): a new file, never the one a running
// process may have mapped.
[[nodiscard]] Error replaceExecutable(const std::string& path, std::string_view data);
// Calls `rename` until it succeeds, fails other than busy, or about a second
// of retries has passed; the last try's outcome.
RenameTry renameRetrying(const std::string& from, const std::string& to, const RenameFn& rename);
// Appends `data` with one write, creating the file (0644) but not its folder.
bool appendFile(const std::string& path, std::string_view data);
// Creates the folder and its missing parents (0755).
[[nodiscard]] Error makeDirs(const std::string& path);
bool removeFile(const std::string& path);
// The names in a folder (no "." or ".."), in no order; nothing when it
// cannot be read.
std::optional<std::vector<std::string>> listFolder(const std::string& path);
// Makes what was renamed into or removed from the folder last through a
// power cut (fsync of the folder on POSIX; on Windows the rename is written
// through already, so nothing is done).
[[nodiscard]] Error syncFolder(const std::string& path);
// makeDirs, and the last folder readable by this user alone (0700 on POSIX;
// on Windows a folder under the user's profile, such as %LOCALAPPDATA%,
// inherits the profile's own access list, which is the user's).
[[nodiscard]] Error makePrivateDirs(const std::string& path);
// An exclusive hold on a file that other processes (and other holds in this
// one) cannot take while it lasts. The system gives it up when the process
// ends, killed included, so a hold never outlives its holder.
class FileLock {
 public:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::intptr_t handle_;
};
// Takes the hold on `path` (created when missing) if nobody has it; nothing
// when another holds it or the file cannot be opened (then `why`, when
// given, says what failed; it stays empty when another holds it). Never
// waits.
std::unique_ptr<FileLock> tryLockFile(const std::string& path, Error* why = nullptr);
// Whether two folder paths are the same text without regard to letter case.
bool sameFolder(std::string_view a, std::string_view b);

// --- Process and environment ---------------------------------------------

// Full path of the running executable, "" when it cannot be had.
std::string exePath();
std::optional<std::string> getEnv(const std::string& name);
// Where programs keep this user's data: on Windows %LOCALAPPDATA% when it
// is an absolute path, else the user's Local AppData as the system knows it;
// the XDG data folder elsewhere ($XDG_DATA_HOME when absolute, else
// ~/.local/share); "" when there is none. Never a relative path.
std::string userDataFolder();
// A path that does not depend on the working folder: "/..." (POSIX); "C:\",
// "C:/" or "\\server\" (Windows).
bool isAbsolutePath(std::string_view path);
// The process's environment as "NAME=value" entries.
std::vector<std::string> environment();
// Local date and time as "YYYY-MM-DD HH:MM:SS".
std::string localTimestamp();
// Fills `out` with bytes of the system's random source (RtlGenRandom,
// getrandom); false when it could not.
[[nodiscard]] bool randomBytes(void* out, std::size_t size);

// --- Message boxes (no owner window; each blocks the calling thread) -------

void alert(std::string_view title, std::string_view text);  // error icon, OK
bool ask(std::string_view title, std::string_view text);    // warning, Retry/Cancel; true for Retry
void info(std::string_view title, std::string_view text);   // information icon, OK
// An information box on a thread of its own; nothing waits for it. What the
// box needs is loaded before that thread starts, on the calling thread.
void infoAside(std::string_view title, std::string_view text);

// --- Child processes --------------------------------------------------------

struct ChildAttrs {
  bool hideWindow = false;  // its first window starts hidden
  bool noWindow = false;    // a console program gets no console window (CREATE_NO_WINDOW)
  bool detached = false;    // apart from the caller's console (DETACHED_PROCESS); a session of its own on POSIX
};

// Long-lived child: hidden, no window, detached, not waited for.
ChildAttrs background();
// Plain start: normal window, no flags, not waited for.
ChildAttrs plainStart();

struct Child {
  std::string program;  // a path, or a bare name looked up along PATH
  std::vector<std::string> args;
  ChildAttrs attrs;
  std::string workDir;                          // "" keeps the caller's
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none inherits
  // Standard output and error both append to this file; "" or a file that
  // cannot be opened puts them on the null device. Input is always the null device.
  std::string outputFile;
};

struct Started {
  bool ok = false;
  std::int64_t pid = 0;
  std::string error;  // the system's description when the start failed
};

// Starts the child and releases it: nothing waits for it, no handle is kept.
// Only its standard handles are inherited.
Started startChild(const Child& child);

// Starts the child and waits for its end; its exit status, or nothing when it
// could not be started.
std::optional<int> runAndWait(const Child& child);

// Runs a short system tool hidden (CREATE_NO_WINDOW alone), standard handles
// on the null device, and waits for it to end; its outcome is ignored.
void hiddenTool(const std::string& tool, const std::vector<std::string>& args);

// Ends the process and every process it started ("taskkill /PID n /T /F").
void kill(std::int64_t pid);

// Decimal digits of a non-negative number.
std::string itoa(std::uint64_t n);

// For a process that serves on many short-lived threads: glibc gives every
// thread a heap arena of its own and keeps what ended threads freed there;
// limitHeapArenas makes them share two, and releaseFreeMemory hands pages
// that are free again back to the system. Windows' heap needs neither.
void limitHeapArenas();
void releaseFreeMemory();

}  // namespace kc
