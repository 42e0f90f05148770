// What every fuzz target shares: a failed check prints what differed and
// aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kc::fuzz {

[[noreturn]] inline void fault(std::string_view what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", int(what.size()), what.data());
  if (!a.empty() || !b.empty())
    std::fprintf(stderr, "  one:   %.*s\n  other: %.*s\n", int(a.size()), a.data(), int(b.size()), b.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view a = {}, std::string_view b = {}) {
  if (!ok) fault(what, a, b);
}

}  // namespace kc::fuzz
