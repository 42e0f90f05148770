// The portable part of the platform layer.
#include "os.h"

namespace kc {

// Empty parts are skipped, so {"", "KelmorPrint", "jobs"} gives "KelmorPrint\jobs" on Windows,
// with no leading separator.
std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += pathSeparator;
    out += p;
  }
  return out;
}

std::string parentPath(std::string_view path) {
  auto cut = path.find_last_of(pathSeparator == '\\' ? "\\/" : "/");
  // A separator at index 0 gives "": "/app" has no parent here.
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string itoa(std::uint64_t n) {
  if (n == 0) return "0";
  std::string digits;
  while (n > 0) {
    // Digits come out lowest first, so each one is put in front: 120 gives "0", "20", "120".
    digits.insert(digits.begin(), char('0' + n % 10));
    n /= 10;
  }
  return digits;
}

ChildAttrs background() { return {true, 0x08000000u | 0x00000008u}; }

ChildAttrs plainStart() { return {false, 0}; }

}  // namespace kc
