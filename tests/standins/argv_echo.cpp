// Writes the arguments it received after the first one to the file named by
// the first one, as a JSON array: the far end of command-line round trips.
#include <string>
#include <vector>

#include "json.h"
#include "os.h"
#include "standin_main.h"

int run(const std::vector<std::string>& argv) {
  const int argc = int(argv.size());
  if (argc < 2) return 2;
  std::string out = "[";
  for (int i = 2; i < argc; ++i) {
    if (i > 2) out += ',';
    out += kc::json::quote(argv[i]);
  }
  out += ']';
  return kc::writeFile(argv[1], out) ? 1 : 0;
}
