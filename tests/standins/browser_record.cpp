// A browser that opens nothing: appends its arguments as one JSON array and a
// line break to the file beside itself named like it with ".args" added.
#include <string>
#include <vector>

#include "json.h"
#include "os.h"
#ifdef _WIN32
#include "wintext.h"
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(kc::narrow(wargv[i]));
#else
int main(int argc, char** cargv) {
  std::vector<std::string> argv(cargv, cargv + argc);
#endif
  std::string line = "[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ',';
    line += kc::json::quote(argv[i]);
  }
  line += "]\n";
  return kc::appendFile(kc::exePath() + ".args", line) ? 0 : 1;
}
