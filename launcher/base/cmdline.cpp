#include "cmdline.h"

namespace kc {

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(slashes * 2 + 1, '\\');
      slashes = 0;
      out += '"';
      continue;
    } else {
      out.append(slashes, '\\');
      slashes = 0;
      out += c;
      continue;
    }
  }
  // Backslashes before the closing quote are doubled too.
  out.append(enclose ? slashes * 2 : slashes, '\\');
  if (enclose) out += '"';
  return out;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quoteArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quoteArg(a);
  }
  return line;
}

}  // namespace kc
