/*
 * Compares dotted version strings by parsing each into its numbers and comparing part by part, a
 * missing part counting as 0.
 */
#include "build.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kc {
namespace {

// The numbers of a version; nothing when it is empty or not digits and dots.
std::optional<std::vector<std::uint64_t>> numbers(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::vector<std::uint64_t> out{0};
  bool digit = false;
  for (char c : v) {
    if (c == '.') {
      if (!digit) return std::nullopt;
      out.push_back(0);
      digit = false;
    } else if (c >= '0' && c <= '9') {
      // A part is refused before it could pass UINT64_MAX, so twenty nines make no version.
      if (out.back() > (UINT64_MAX - 9) / 10) return std::nullopt;
      out.back() = out.back() * 10 + std::uint64_t(c - '0');
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return out;
}

}  // namespace

int compareBuilds(std::string_view a, std::string_view b) {
  auto x = numbers(a), y = numbers(b);
  // An unparsable side sorts first: only `a` invalid gives 0 - 1 = -1, only `b` gives 1, both give
  // 0.
  if (!x || !y) return int(bool(x)) - int(bool(y));
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const std::uint64_t p = i < x->size() ? (*x)[i] : 0, q = i < y->size() ? (*y)[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace kc
