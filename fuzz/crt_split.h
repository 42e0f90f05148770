// A reference for the fuzz target: how the Microsoft C run-time splits a
// command line into argv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kc::fuzz {

// The program name and the arguments, by the run-time's rules:
// - the program name runs to the next space or tab, or, when it begins with
//   a double quote, to the next double quote; backslashes are plain there;
// - arguments are separated by spaces and tabs outside double quotes;
// - 2n backslashes before a double quote give n backslashes, and the quote
//   opens or closes a quoted part; inside a quoted part two double quotes in
//   a row give one literal double quote;
// - 2n+1 backslashes before a double quote give n backslashes and a literal
//   double quote;
// - backslashes not followed by a double quote are plain.
std::vector<std::string> crtSplit(std::string_view line);

}  // namespace kc::fuzz
