// The portable part of the platform layer.
#include "os.h"

#include <cctype>
#include <chrono>
#include <thread>

namespace kc {

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // Empty parts are skipped, and a separator is added only when the text so far does not already
    // end in one: on POSIX {"a/", "", "b"} gives "a/b".
    if (p.empty()) continue;
    if (!out.empty() && out.back() != pathSeparator) out += pathSeparator;
    out += p;
  }
  return out;
}

std::string parentPath(std::string_view path) {
  auto cut = path.find_last_of(pathSeparator == '\\' ? "\\/" : "/");
  if (cut == std::string_view::npos) return std::string();
  // A separator at the start, or right after a drive colon on Windows, stays in the parent: "/x"
  // gives "/" and "C:\x" gives "C:\". A path with no separator gives "".
  bool root = cut == 0 || (pathSeparator == '\\' && path[cut - 1] == ':');
  return std::string(path.substr(0, root ? cut + 1 : cut));
}

// Returns how many leading characters form the root, accepting both separators: "C:\x" gives 2,
// "\\srv\sh\x" gives 8 (through the share name), and a relative path gives 0.
std::size_t windowsRootLength(std::string_view path) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  // The end of the component that starts at `from` (at its separator or the end).
  auto componentEnd = [&](std::size_t from) {
    while (from < path.size() && !isSep(path[from])) ++from;
    return from;
  };
  auto isPrefixed = [&](std::string_view p) {  // "\\?\" or "\\.\"
    return p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == '?' || p[2] == '.') && isSep(p[3]);
  };
  auto share = [&](std::size_t from) {  // server, separator, share
    std::size_t server = componentEnd(from);
    return server < path.size() ? componentEnd(server + 1) : server;
  };
  if (isPrefixed(path)) {
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
        (rest[2] == 'C' || rest[2] == 'c') && isSep(rest[3]))
      return share(8);
    return componentEnd(4);  // a drive "X:", a volume, a device
  }
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) return share(2);
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return 2;
  return 0;
}

RenameTry renameRetrying(const std::string& from, const std::string& to, const RenameFn& rename) {
  // 20 pauses of 50 ms: the holder usually lets go within a few of them.
  RenameTry r = rename(from, to);
  // Retries only while the result says busy, up to 20 more tries, about one second of waiting in
  // all.
  for (int i = 0; i < 20 && !r.ok && r.busy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = rename(from, to);
  }
  return r;
}

Error replaceFile(const std::string& path, std::string_view data) { return replaceFile(path, data, renameOver); }
Error replaceExecutable(const std::string& path, std::string_view data) {
  return replaceFile(path, data, renameOver, true);
}

std::string itoa(std::uint64_t n) {
  if (n == 0) return "0";
  std::string digits;
  while (n > 0) {
    // Each digit is put in front of the ones already made: 120 builds "0", then "20", then "120".
    digits.insert(digits.begin(), char('0' + n % 10));
    n /= 10;
  }
  return digits;
}

ChildAttrs background() { return {.hideWindow = true, .noWindow = true, .detached = true}; }

ChildAttrs plainStart() { return {}; }

void hiddenTool(const std::string& tool, const std::vector<std::string>& args) {
  Child c;
  c.program = tool;
  c.args = args;
  c.attrs = {.hideWindow = true, .noWindow = true};
  (void)runAndWait(c);
}

}  // namespace kc
