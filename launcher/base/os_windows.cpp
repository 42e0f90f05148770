// The platform layer on Windows. UTF-8 inside, UTF-16 at every Win32 call.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>

#include "cmdline.h"
#include "dynlib.h"
#include "os.h"
#include "wintext.h"

namespace kc {

const char pathSeparator = '\\';

// --- Files -------------------------------------------------------------------

bool fileExists(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(widenLossy(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

bool isDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(widenLossy(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it has to be ruled
  // out first.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Reads the opened file to its end, at most `most` bytes; closes it.
static std::optional<std::string> readToEnd(HANDLE h, std::uint64_t most) {
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // A read that fails, or that would take the text over `most`, closes the handle and gives
    // nothing. With most = 100 and two blocks of 60, the second makes 120.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || data.size() + n > most) {
      CloseHandle(h);
      return std::nullopt;
    }
    // ReadFile reports 0 bytes read at the end of the file.
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

static HANDLE openForReading(const std::string& path) {
  // Sharing read, write and delete lets the file be read while another program writes, renames or
  // deletes it. It also keeps this open from making their opens fail.
  return CreateFileW(widenLossy(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::optional<std::string> readFile(const std::string& path) {
  HANDLE h = openForReading(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  // UINT64_MAX as the limit means size never stops the read.
  return readToEnd(h, UINT64_MAX);
}

std::optional<std::string> readPlainFile(const std::string& path, std::uint64_t most) {
  HANDLE h = openForReading(path);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  // GetFileType rules out pipes and character devices such as the console. The size is checked
  // before any read, and again by readToEnd in case the file grows meanwhile.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || std::uint64_t(size.QuadPart) > most) {
    CloseHandle(h);
    return std::nullopt;
  }
  return readToEnd(h, most);
}

static bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD length, so the data goes out in pieces of at most 0x40000000 bytes;
    // 3 GiB takes at least three calls. A write of 0 bytes ends the loop as a failure.
    DWORD chunk = data.size() > 0x40000000u ? 0x40000000u : DWORD(data.size());
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// The executable flag has no effect here. CREATE_ALWAYS truncates an existing file, and while it
// is open others may read it but not write to it.
Error writeFile(const std::string& path, std::string_view data, bool) {
  HANDLE h = CreateFileW(widenLossy(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open " + path + ": " + systemMessage(GetLastError());
  bool ok = writeAll(h, data);
  // The error code is taken before CloseHandle, which may replace it.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return "write " + path + ": " + systemMessage(err);
  return std::nullopt;
}

RenameTry renameOver(const std::string& from, const std::string& to) {
  if (MoveFileExW(widenLossy(from).c_str(), widenLossy(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {true, false, {}};
  DWORD err = GetLastError();
  // What a scanner or indexer that has the target open for a moment gives.
  bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
  return {false, busy, systemMessage(err)};
}

Error replaceFile(const std::string& path, std::string_view data, const RenameFn& rename, bool) {
  // The temporary name carries the process id, e.g. "cfg.json.tmp4321", so two processes never
  // share one temporary file.
  std::string tmp = path + ".tmp" + itoa(GetCurrentProcessId());
  HANDLE h =
      CreateFileW(widenLossy(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open " + tmp + ": " + systemMessage(GetLastError());
  // FlushFileBuffers before the rename, so the name never points at data still in memory.
  bool ok = writeAll(h, data) && FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  // On every failure the temporary file is deleted so it does not stay behind. The message names
  // `path`.
  if (!ok) {
    DeleteFileW(widenLossy(tmp).c_str());
    return "write " + path + ": " + systemMessage(err);
  }
  RenameTry r = renameRetrying(tmp, path, rename);
  if (!r.ok) {
    DeleteFileW(widenLossy(tmp).c_str());
    return "write " + path + ": " + r.error;
  }
  return std::nullopt;
}

bool appendFile(const std::string& path, std::string_view data) {
  // FILE_APPEND_DATA alone makes every write land at the end, atomically.
  HANDLE h = CreateFileW(widenLossy(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS creates a missing file but not a missing folder. Sharing read and write lets
  // several processes append to and read the same file at once.
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(h, data);
  CloseHandle(h);
  return ok;
}

Error makeDirs(const std::string& path) {
  std::wstring w = widenLossy(path);
  // An empty path creates nothing and succeeds.
  if (w.empty()) return std::nullopt;
  // A drive or a share (\\server\share) exists or not; only what lies below
  // it is created.
  const std::size_t root = widenLossy(std::string_view(path).substr(0, windowsRootLength(path))).size();
  // For "E:\a\b", root is 2 and i starts at 3. "E:\a" is made at the separator at 4 and "E:\a\b"
  // at the end. The root's own separator is never a cut point.
  for (std::size_t i = root + 1; i <= w.size(); ++i) {
    if (i != w.size() && w[i] != L'\\' && w[i] != L'/') continue;
    std::wstring part = w.substr(0, i);
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      DWORD err = GetLastError();
      // A folder that exists where the user may not create anything can answer with access denied
      // instead of already-exists. Both are passed over, and the isDirectory check at the end
      // decides.
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
        return "mkdir " + narrow(part) + ": " + systemMessage(err);
    }
  }
  // A plain file in the way or a refused creation ends here as path-not-found.
  if (!isDirectory(path)) return "mkdir " + path + ": " + systemMessage(ERROR_PATH_NOT_FOUND);
  return std::nullopt;
}

bool removeFile(const std::string& path) { return DeleteFileW(widenLossy(path).c_str()) != 0; }

std::optional<std::vector<std::string>> listFolder(const std::string& path) {
  WIN32_FIND_DATAW found;
  // The listing goes through the pattern "path\*". ERROR_FILE_NOT_FOUND means the folder exists
  // but nothing matched, which gives an empty list; other errors, a missing folder among them,
  // give nothing.
  HANDLE h = FindFirstFileW(widenLossy(joinPath({path, "*"})).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>();
    return std::nullopt;
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return names;
}

// MoveFileExW with MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
Error syncFolder(const std::string&) { return std::nullopt; }

Error makePrivateDirs(const std::string& path) { return makeDirs(path); }

// Closing the handle ends the unshared open, and with it the hold.
FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::unique_ptr<FileLock> tryLockFile(const std::string& path, Error* why) {
  // Opened without sharing: any other open of the file fails with a sharing
  // violation until this handle is closed.
  HANDLE h = CreateFileW(widenLossy(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A sharing or lock violation means another holder has the file, and `why` then stays as it
    // was. Any other failure puts the numeric error code in the message.
    if (why && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION)
      *why = "could not open " + path + " (error " + std::to_string(code) + ")";
    return nullptr;
  }
  return std::make_unique<FileLock>(reinterpret_cast<std::intptr_t>(h));
}

bool sameFolder(std::string_view a, std::string_view b) {
  std::wstring wa = widenLossy(a), wb = widenLossy(b);
  // CompareStringOrdinal with TRUE compares UTF-16 units without regard to case and without locale
  // rules, over the full lengths. So "C:\Data" equals "c:\data", but "C:\Data\" does not equal
  // "C:\Data".
  return CompareStringOrdinal(wa.c_str(), int(wa.size()), wb.c_str(), int(wb.size()), TRUE) == CSTR_EQUAL;
}

// --- Process and environment -------------------------------------------------

bool isAbsolutePath(std::string_view path) {
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  // "C:\x" and "c:/x" are absolute. "C:x" is relative to drive C's current folder and is not.
  if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':' && slash(path[2]))
    return true;
  // "\\server\share" passes. "\x", rooted on the current drive, does not, and neither does "\\\x",
  // whose third character is a separator.
  return path.size() >= 3 && slash(path[0]) && slash(path[1]) && !slash(path[2]);
}

std::string userDataFolder() {
  // The variable is the user's to set (a roaming setup may move it); one
  // that is empty or relative would put the data wherever the program was
  // started.
  if (auto env = getEnv("LOCALAPPDATA"); env && isAbsolutePath(*env)) return *env;
  // FOLDERID_LocalAppData.
  static const GUID localAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
  using GetFolderFn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using FreeFn = void(WINAPI*)(LPVOID);
  // The libraries and the looked-up functions are statics, bound on the first call and kept for
  // the process. If either function is missing, the result is "".
  static DynamicLibrary shell32("shell32.dll");
  static DynamicLibrary ole32("ole32.dll");
  static LibraryFunction<GetFolderFn> getFolder(shell32, "SHGetKnownFolderPath");
  static LibraryFunction<FreeFn> freeMemory(ole32, "CoTaskMemFree");
  LoadFailure failure;
  GetFolderFn get = getFolder.get(failure);
  FreeFn release = freeMemory.get(failure);
  if (!get || !release) return {};
  PWSTR path = nullptr;
  // Flag 0 and no token ask for the calling user's folder. The returned string is freed with
  // CoTaskMemFree whenever one came back, success or not.
  const HRESULT hr = get(localAppData, 0, nullptr, &path);
  std::string folder = SUCCEEDED(hr) && path ? narrow(path) : std::string();
  if (path) release(path);
  // The system's answer must also be absolute, so a relative path is never returned.
  return isAbsolutePath(folder) ? folder : std::string();
}

std::string exePath() {
  // GetModuleFileNameW returns the full buffer size when the name was cut. The buffer then doubles
  // from MAX_PATH and the call repeats: 260, 520, … up to 33280. A name still cut at that size
  // gives "".
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    if (buf.size() > 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = widenLossy(name);
  // Asked with no buffer, the call returns the size needed including the terminating null. 0 with
  // ERROR_ENVVAR_NOT_FOUND means unset; 0 for any other reason is taken as set but empty.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // The second call returns the length without the terminator, so resize drops the trailing null.
  value.resize(n);
  return narrow(value);
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // The block is a run of null-terminated entries ended by an empty one. Each entry is converted,
  // and the block is then handed back to the system.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return out;
}

std::string localTimestamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[32];
  // The fields are printed zero-padded, "2-digit" except the year, giving 19 characters.
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

// advapi32 is bound on first use; SystemFunction036 is RtlGenRandom.
bool randomBytes(void* out, std::size_t size) {
  static DynamicLibrary advapi32("advapi32.dll");
  static LibraryFunction<BOOLEAN(WINAPI*)(PVOID, ULONG)> genRandom(advapi32, "SystemFunction036");
  LoadFailure failure;
  auto fn = genRandom.get(failure);
  for (auto* p = static_cast<unsigned char*>(out); fn && size > 0;) {
    // The function takes a ULONG length, so requests are split into pieces of at most 1 MiB; 3 MiB
    // takes three calls.
    ULONG n = ULONG(std::min<std::size_t>(size, 1 << 20));
    if (!fn(p, n)) return false;
    p += n;
    size -= n;
  }
  // When the function could not be bound, nothing is filled and the result is false, even for a
  // size of 0.
  return fn != nullptr;
}

// --- Message boxes -------------------------------------------------------------

// user32 is bound only when a box is shown, and stays loaded.
using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
static MessageBoxFn messageBoxFunction() {
  static DynamicLibrary user32("user32.dll");
  static LibraryFunction<MessageBoxFn> messageBox(user32, "MessageBoxW");
  LoadFailure failure;
  // The LoadFailure details are dropped; a missing function comes back as null.
  return messageBox.get(failure);
}

static int showBox(std::string_view title, std::string_view text, UINT type) {
  auto fn = messageBoxFunction();
  // Without MessageBoxW no box appears and 0 comes back, which ask reads as not Retry.
  if (!fn) return 0;
  auto wtitle = widen(title);
  auto wtext = widen(text);
  // MessageBoxW takes the text before the caption. A title or text that widen cannot convert is
  // passed as null.
  return fn(nullptr, wtext ? wtext->c_str() : nullptr, wtitle ? wtitle->c_str() : nullptr, type);
}

void alert(std::string_view title, std::string_view text) { showBox(title, text, 0x10); }

// Only Retry gives true. Cancel, closing the box or a box that could not be shown all give false.
bool ask(std::string_view title, std::string_view text) { return showBox(title, text, 0x35) == IDRETRY; }

void info(std::string_view title, std::string_view text) { showBox(title, text, 0x40); }

void infoAside(std::string_view title, std::string_view text) {
  // The window system's first use (user32's start, the display driver's
  // set-up) is made here, before the box's thread exists: made on that
  // thread it races the threads a server starts next, and under Wine that
  // race can deadlock the box and every new thread at once.
  static DynamicLibrary user32("user32.dll");
  static LibraryFunction<HWND(WINAPI*)()> desktop(user32, "GetDesktopWindow");
  LoadFailure failure;
  // The desktop window itself is not needed; the call is made for its set-up. MessageBoxW is bound
  // here as well, so the box's thread only calls it.
  if (auto fn = desktop.get(failure)) (void)fn();
  (void)messageBoxFunction();
  try {
    // The lambda owns copies of title and text, since the views may not outlive this call.
    std::thread([t = std::string(title), x = std::string(text)] { info(t, x); }).detach();
  } catch (...) {
    // No thread for a box: the box is not shown.
  }
}

// --- Child processes -----------------------------------------------------------

namespace {

// hideWindow is not a creation flag; launch puts it into the start-up info instead.
DWORD creationFlags(const ChildAttrs& a) {
  return (a.noWindow ? CREATE_NO_WINDOW : 0) | (a.detached ? DETACHED_PROCESS : 0);
}

// Closes its handle on destruction. Both INVALID_HANDLE_VALUE and null count as no handle, since
// CreateFileW fails with the first and other calls with the second.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

HANDLE openInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  // bInheritHandle is TRUE because every handle on PROC_THREAD_ATTRIBUTE_HANDLE_LIST must be
  // inheritable.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A bare tool name is looked up along PATH only, as the user's PATH orders it.
std::wstring resolveProgram(const std::string& program) {
  std::wstring w = widenLossy(program);
  // A name with a separator or a drive colon is used as written; only bare names such as
  // "taskkill" are searched for.
  if (program.find_first_of("\\/:") != std::string::npos) return w;
  auto path = getEnv("PATH");
  if (!path) return w;
  std::wstring wpath = widenLossy(*path);
  wchar_t found[MAX_PATH * 4];
  // SearchPathW looks only in the folders of PATH and appends ".exe" when the name has no
  // extension. A miss, or a result too long for the buffer, leaves the bare name for
  // CreateProcessW.
  DWORD n = SearchPathW(wpath.c_str(), w.c_str(), L".exe", DWORD(std::size(found)), found, nullptr);
  if (n == 0 || n >= std::size(found)) return w;
  return std::wstring(found, n);
}

std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    // An empty entry would end the block early, so it is skipped.
    if (e.empty()) continue;
    block += widenLossy(e);
    block += L'\0';
  }
  // The block ends with two nulls: {"A=1"} gives "A=1\0\0", and a list with no entries gives
  // "\0\0".
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct Launch {
  PROCESS_INFORMATION pi{};
  DWORD error = 0;
};

// Creates the process with only its standard handles inherited (an explicit
// inherit list), so that it keeps none of ours: no pipe of a caller stays
// open because of it.
Launch launch(const Child& child) {
  Launch r;
  // These handles are closed when launch returns, after CreateProcessW has given the child its own
  // copies.
  Handle nulIn(openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING));
  Handle nulOut(openInheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING));
  Handle log;
  if (!child.outputFile.empty())
    log.h = openInheritable(widenLossy(child.outputFile).c_str(), FILE_APPEND_DATA, OPEN_ALWAYS);
  // A log file that cannot be opened falls back to NUL for both output and error.
  HANDLE out = log.ok() ? log.h : nulOut.h;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (child.attrs.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nulIn.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = out;

  HANDLE inherit[2];
  DWORD count = 0;
  // Only valid handles go on the list. With none, no list is set and bInheritHandles is FALSE, so
  // nothing is inherited.
  for (HANDLE h : {nulIn.h, out})
    if (h != INVALID_HANDLE_VALUE) inherit[count++] = h;

  SIZE_T size = 0;
  // The first call only reports the size a one-attribute list needs. attrBuf holds the list and
  // must outlive CreateProcessW.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                  (count == 0 || UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                           count * sizeof(HANDLE), nullptr, nullptr));
  if (!haveList) {
    r.error = GetLastError();
    return r;
  }
  si.lpAttributeList = attrs;

  std::wstring app = resolveProgram(child.program);
  // cmd is passed through data() because CreateProcessW may write into its command line buffer.
  std::wstring cmd = widenLossy(commandLine(child.program, child.args));
  std::wstring env;
  if (child.env) env = environmentBlock(*child.env);
  std::wstring dir = widenLossy(child.workDir);

  // CREATE_UNICODE_ENVIRONMENT because environmentBlock builds UTF-16. Without env, null is passed
  // and the child inherits this process's environment.
  BOOL ok =
      CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, count > 0,
                     creationFlags(child.attrs) | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                     child.env ? env.data() : nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &r.pi);
  // An error of 0 marks success; callers test it rather than the process information.
  if (!ok) r.error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  return r;
}

}  // namespace

Started startChild(const Child& child) {
  Launch l = launch(child);
  Started s;
  if (l.error) {
    s.error = systemMessage(l.error);
    return s;
  }
  // Both handles are closed at once, and only the id is kept; the process runs on.
  CloseHandle(l.pi.hThread);
  CloseHandle(l.pi.hProcess);
  s.ok = true;
  s.pid = l.pi.dwProcessId;
  return s;
}

std::optional<int> runAndWait(const Child& child) {
  Launch l = launch(child);
  if (l.error) return std::nullopt;
  WaitForSingleObject(l.pi.hProcess, INFINITE);
  DWORD code = 0;
  // The exit code is read after the wait, so it is the final one; it is returned as an int.
  bool known = GetExitCodeProcess(l.pi.hProcess, &code);
  CloseHandle(l.pi.hThread);
  CloseHandle(l.pi.hProcess);
  if (!known) return std::nullopt;
  return int(code);
}

// The id goes to taskkill as decimal text; /T takes along what the process started, and /F ends
// them without asking.
void kill(std::int64_t pid) { hiddenTool("taskkill", {"/PID", itoa(std::uint64_t(pid)), "/T", "/F"}); }

void limitHeapArenas() {}
void releaseFreeMemory() {}

}  // namespace kc
