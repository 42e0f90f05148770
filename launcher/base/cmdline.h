// The Microsoft C run-time convention for child command lines, so that each
// argument reaches the child unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kc {

// One argument as it stands on a command line.
std::string quoteArg(std::string_view arg);

// The program followed by its arguments, each quoted, joined by single spaces.
std::string commandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace kc
