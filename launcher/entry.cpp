// Entry point: a Unicode GUI program on Windows, a plain one elsewhere.
#include <string>
#include <vector>

#include "launcher.h"

#ifdef _WIN32
#include "wintext.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kc::narrow(argv[i]));
  return kc::launcherMain(args);
}
#else
int main(int argc, char** argv) { return kc::launcherMain(std::vector<std::string>(argv, argv + argc)); }
#endif
