// Writes the arguments it received after the first one to the file named by
// the first one, as a JSON array: the far end of command-line round trips.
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
  if (argc < 2) return 2;
  std::string out = "[";
  for (int i = 2; i < argc; ++i) {
    if (i > 2) out += ',';
    out += kc::json::quote(argv[i]);
  }
  out += ']';
  return kc::writeFile(argv[1], out) ? 1 : 0;
}
