/*
 * Splits a command line into argv by the Microsoft C run-time's rules, as the reference the
 * command-line fuzz target checks commandLine and quoteArg against.
 */
#include "crt_split.h"

namespace kc::fuzz {

std::vector<std::string> crtSplit(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };

  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program += line[i++];
    // Step over the closing quote; an unclosed quote makes the rest of the line the program name.
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(i)) program += line[i++];
  }
  argv.push_back(program);

  for (;;) {
    while (blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      if (!quoted && blank(i)) break;
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        // An odd count escapes the quote: three backslashes then a quote give one backslash and a
        // literal quote.
        if (slashes % 2) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(slashes, '\\');
      if (i < line.size() && !(!quoted && blank(i))) arg += line[i++];
    }
    argv.push_back(arg);
  }
  return argv;
}

}  // namespace kc::fuzz
