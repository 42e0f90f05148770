/*
 * Decides what this start of the executable does and hands it to one of the Roles callbacks.
 * launcherMain fixes the install folder first, reads the port from it, and passes the first
 * argument and the executable path to chooseRole. chooseRole checks, in order: a helper executable
 * name or --print-helper, then --client, then a valid saved client when there is no argument, then
 * --stop; anything else starts the server. productRoles wires each role to the product's
 * functions.
 */
#include "launcher.h"

#include "helper.h"
#include "install.h"
#include "lifecycle.h"
#include "os.h"
#include "server.h"
#include "window.h"

namespace kc {

std::string exeName(std::string_view exePath) {
  if (exePath.empty()) return ".";
  // On Windows both separators split, elsewhere only '/': "C:\Apps\KelmorPrint.exe" gives
  // "kelmorprint.exe".
  auto cut = exePath.find_last_of(pathSeparator == '\\' ? "\\/" : "/");
  std::string name(cut == std::string_view::npos ? exePath : exePath.substr(cut + 1));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return name;
}

Roles productRoles() {
  Roles r;
  r.printHelper = [](const std::string& h, const std::string& exe, const std::string& arg) {
    printHelper(h, exe, arg, HelperLife{});
  };
  r.readClient = readClient;
  r.runClient = [](const std::string& h, const std::string& mode, const std::string& address, std::int64_t p,
                   const std::string& name) { runClient(h, mode, address, p, name); };
  r.stopServer = [](const std::string& h) { stopServer(h); };
  r.startServer = [](const std::string& h, std::int64_t p) { return startServer(h, p); };
  r.openWindow = openWindow;
  r.startHelper = startHelper;
  r.alert = alert;
  r.logLine = logLine;
  return r;
}

void chooseRole(const Roles& roles, const std::string& home, std::int64_t appPort, const std::string& exePath,
                const std::string& firstArg) {
  // The name is checked before any argument, so an executable named kelmorprint* is the helper
  // whatever it is passed.
  if (exeName(exePath).starts_with("kelmorprint") || firstArg == "--print-helper") {
    roles.printHelper(home, exePath, firstArg);
    return;
  }
  if (firstArg == "--client") {
    ClientConf c = roles.readClient(home).conf;
    // The saved settings are used even when not valid; only a port of 0 becomes 8080.
    roles.runClient(home, "client", c.Address, c.Port == 0 ? 8080 : c.Port, c.Name);
    return;
  }
  if (firstArg.empty()) {
    ClientRead saved = roles.readClient(home);
    if (saved.valid) {
      // The saved port is passed as it is, with no 8080 default.
      roles.runClient(home, saved.conf.Mode, saved.conf.Address, saved.conf.Port, saved.conf.Name);
      return;
    }
  }
  if (firstArg == "--stop") {
    roles.stopServer(home);
    return;
  }
  // Unknown arguments also reach here and start the server.
  Error failed = roles.startServer(home, appPort);
  if (failed) {
    roles.logLine(home, "error: " + *failed);
    roles.alert("KelmorMabu", "Could not start: " + *failed);
  }
  // --server starts the helper even after a failed start, and never opens a window.
  if (firstArg == "--server") {
    roles.startHelper(exePath);
    return;
  }
  if (failed) return;
  roles.openWindow("http://127.0.0.1:" + std::to_string(appPort) + "/");
  roles.startHelper(exePath);
}

int launcherMain(const std::vector<std::string>& args) {
  // The folder must be set before port() reads desktop.flag from it.
  setInstallFolder(home());
  const std::string& folder = installFolder();
  std::int64_t appPort = port(folder);
  std::string firstArg = args.size() > 1 ? args[1] : std::string();
  chooseRole(productRoles(), folder, appPort, exePath(), firstArg);
  return 0;
}

}  // namespace kc
