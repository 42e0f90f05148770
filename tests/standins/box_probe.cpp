// Shows one message box the way the launcher does:
//   box_probe alert|ask|info TITLE TEXT
// Exit status: 1 when ask was answered with Retry, else 0.
#include <string>
#include <vector>

#include "os.h"
#include "standin_main.h"

int run(const std::vector<std::string>& given) {
  std::vector<std::string> argv = given;
  const int argc = int(argv.size());
  if (argc < 4) return 2;
  // "\0" in an argument stands for a NUL character inside the text.
  for (auto& a : argv)
    for (std::size_t p; (p = a.find("\\0")) != std::string::npos;) a.replace(p, 2, 1, '\0');
  if (argv[1] == "alert") kc::alert(argv[2], argv[3]);
  if (argv[1] == "info") kc::info(argv[2], argv[3]);
  if (argv[1] == "ask") return kc::ask(argv[2], argv[3]) ? 1 : 0;
  return 0;
}
