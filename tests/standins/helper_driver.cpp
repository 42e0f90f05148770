// Runs the print helper's service in the foreground:
//   helper_driver HOME PORT [--fixed-printers]
// The service as runHelper runs it, on a port of the caller's choice, for
// benchmarks and tests that need it in a process of its own. With
// --fixed-printers the printer list is a constant instead of the spooler's,
// so that a benchmark measures the service alone. Exit status 3 when the port
// cannot be listened on.
#include <cstdlib>
#include <string>

#include "helper.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  kc::HelperServer server;
  if (!server.listen(static_cast<std::uint16_t>(std::atoi(argv[2])))) return 3;
  kc::PrintOps ops = kc::printOps();
  if (argc > 3 && std::string(argv[3]) == "--fixed-printers")
    ops.listPrinters = [] { return kc::PrinterList{{"Bar", "Kitchen"}, {}}; };
  server.serve(kc::helperHandler(kc::helperOrigins(argv[1]), ops));
  return 0;
}
