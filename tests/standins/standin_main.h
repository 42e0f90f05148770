// The entry point of a stand-in program: its arguments as UTF-8 texts, on
// Windows taken from the wide command line. The program defines run().
#pragma once

#include <string>
#include <vector>

int run(const std::vector<std::string>& argv);

#ifdef _WIN32
#include "wintext.h"
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(kc::narrow(wargv[i]));
  return run(argv);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
