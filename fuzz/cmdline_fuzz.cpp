// The Windows command-line quoting: a program and arguments joined by
// commandLine and split again by the C run-time's rules (crt_split.cpp) must
// give the same list. The input is the program and the arguments separated by
// NUL bytes, which no Windows command line can hold.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "cmdline.h"
#include "crt_split.h"

using kc::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t nul = in.find('\0', start);
    parts.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  std::string program = parts.front();
  std::vector<std::string> args(parts.begin() + 1, parts.end());
  // A Windows path holds no double quote, and an executable's path does not
  // end in a backslash; the run-time reads the program name without escapes.
  if (program.empty() || program.find('"') != std::string::npos || program.back() == '\\')
    program = "C:\\Program Files\\x.exe";

  std::string line = kc::commandLine(program, args);
  auto argv = kc::fuzz::crtSplit(line);
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), args.begin(), args.end());
  if (argv != expected) {
    std::string want, got;
    for (auto& a : expected) want += "[" + a + "]";
    for (auto& a : argv) got += "[" + a + "]";
    kc::fuzz::fault("the command line splits into other arguments: " + line, want, got);
  }
  for (const auto& a : args) {
    std::string q = kc::quoteArg(a);
    auto one = kc::fuzz::crtSplit("p " + q);
    check(one.size() == 2 && one[1] == a, "one quoted argument splits otherwise", a, q);
  }
  return 0;
}
