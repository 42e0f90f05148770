// Entry point: a Unicode GUI program on Windows, a plain one elsewhere.
#include <string>
#include <vector>

#include "launcher.h"

#ifdef _WIN32
#include <windows.h>

#include "wintext.h"

int wmain(int argc, wchar_t** argv) {
  // Before anything can load a library: look for DLLs in System32 only, never
  // in the program's own folder (a Downloads folder, where a page can drop
  // files) or the current one. This covers what Windows' own libraries load
  // for us later, such as the theme libraries of a message box.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kc::narrow(argv[i]));
  return kc::launcherMain(args);
}
#else
int main(int argc, char** argv) { return kc::launcherMain(std::vector<std::string>(argv, argv + argc)); }
#endif
