#include "lifecycle.h"

#include "helper.h"
#include "install.h"
#include "net.h"
#include "os.h"

namespace kc {

const char* const helperTitle = "Kelmor Print";
const char* const welcomeMessage =
    "Kelmor Print is on. It starts by itself with Windows.\n\nIn Kelmor, open Restaurant \xE2\x86\x92 Printer setup "
    "and choose a printer for each job (bill, KOT\xE2\x80\xA6).";
const char* const alreadyRunningMessage =
    "Kelmor Print is already running on this computer.\n\nIn Kelmor, open Restaurant \xE2\x86\x92 Printer setup and "
    "choose a printer for each job.";

bool helperRunning() { return net::canConnect("127.0.0.1", helperPort, std::chrono::milliseconds(500)); }

void startHelper(const std::string& exePath) {
  if (helperRunning()) return;
  Child c;
  c.program = exePath;
  c.args = {"--print-helper"};
  c.attrs = background();
  (void)startChild(c);
}

bool installSelf(const std::string& exePath) {
  const std::string folder = helperInstallFolder();
  if (localAppData().empty()) return false;
  const std::string exeFolder = parentPath(exePath);
  if (sameFolder(exeFolder, folder)) return false;
  (void)makeDirs(folder);
  const std::string target = joinPath({folder, "KelmorPrint.exe"});
  auto self = readFile(exePath);
  if (!self || writeFile(target, *self, true)) return false;
  if (auto settings = readFile(helperSettings(exeFolder))) (void)writeFile(helperSettings(folder), *settings);
  Child c;
  c.program = target;
  c.attrs = plainStart();
  return startChild(c).ok;
}

void printHelper(const std::string& home, const std::string& exePath, const std::string& firstArg,
                 const HelperLife& life) {
  const bool running = life.running();
  if (firstArg == "--print-helper") {
    if (!running) life.serve(home);
    return;
  }
  if (firstArg == "--quiet") {
    if (running) return;
    life.autostart(exePath);
    life.serve(home);
    return;
  }
  if (running) {
    life.showInfo(helperTitle, alreadyRunningMessage);
    return;
  }
  if (life.install(exePath)) return;
  life.autostart(exePath);
  life.showInfoAside(helperTitle, welcomeMessage);
  life.serve(home);
}

}  // namespace kc
