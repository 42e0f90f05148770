// A browser that only records how it was started: its whole argv, as a JSON
// array, in a file named after its own executable with ".json" appended.
// Copied into place under a browser's name by the app window tests.
#include <string>
#include <vector>

#include "json.h"
#include "os.h"
#include "standin_main.h"

int run(const std::vector<std::string>& argv) {
  const int argc = int(argv.size());
  std::string out = "[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ',';
    out += kc::json::quote(argv[std::size_t(i)]);
  }
  out += ']';
  // Renamed into place, so that a test never reads half of it.
  return kc::replaceFile(kc::exePath() + ".json", out) ? 1 : 0;
}
