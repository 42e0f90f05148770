#include "lifecycle.h"

#include "build.h"
#include "door.h"
#include "helper.h"
#include "install.h"
#include "json.h"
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
const char* const helperDoor = "KelmorPrint";

bool helperRunning() { return net::canConnect("127.0.0.1", helperPort, std::chrono::milliseconds(500)); }

FoundHelper judgePing(int status, std::string_view body, std::string_view ownBuild) {
  if (status != 200) return FoundHelper::current;
  auto v = json::parseFirst(body);
  if (v.status != json::ParseStatus::Ok || !v.value.isObject()) return FoundHelper::current;
  const json::Value* app = v.value.find("app");
  if (!app || app->kind != json::Value::Kind::String || app->text != "kelmor-print") return FoundHelper::current;
  // A helper that does not say its build predates builds: older than any.
  const json::Value* build = v.value.find("build");
  std::string_view theirs = build && build->kind == json::Value::Kind::String ? build->text : std::string_view();
  return compareBuilds(theirs, ownBuild) < 0 ? FoundHelper::older : FoundHelper::current;
}

FoundHelper findHelper() {
  if (!helperRunning()) return FoundHelper::none;
  // The helper answers pages of this computer; a listener that does not
  // answer like one within the limit counts as current and is left alone.
  constexpr std::size_t maxReply = 65536;
  net::GetResponse r =
      net::get("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", std::chrono::milliseconds(2000), 0,
               [](int, std::string_view body) { return body.size() > maxReply; }, {{"Origin", "http://localhost"}});
  if (!r.ok || !r.bodyOk) return FoundHelper::current;
  return judgePing(r.status, r.body, productBuild());
}

std::optional<std::string> askHelperToLeave(bool untilGone) {
  std::string why;
  auto k = knock(helperDoor, why);
  if (!k) return "cannot be asked to leave: " + why;
  // It has stopped listening; one that is still finishing a request after
  // the wait is left to finish (its file may then stay locked a little
  // longer, which installSelf allows for).
  if (untilGone) (void)k->waitGone(leaveWait);
  return std::nullopt;
}

bool serveHelper(const std::string& home, std::chrono::milliseconds patience) {
  HelperServer server;
  // The older helper closes its listener as soon as it is asked to leave;
  // trying again briefly keeps the port without a listener only that long.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!server.listen(helperPort)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A newer helper of the same user asks through the door: serving stops
  // accepting at once, the requests in hand finish, and the process ends.
  // Its workers print no more held slips meanwhile: the newer helper gets
  // the store once the requests in hand are answered.
  std::function<void()> leave;
  HelperHandler handler = helperService(home, &leave);
  auto door = Door::hold(helperDoor, [&server, &leave] {
    server.stop();
    leave();
  });
  return server.serve(std::move(handler));
}

void startHelper(const std::string& exePath) {
  // An older helper is taken over by the one started here.
  if (findHelper() == FoundHelper::current) return;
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
  if (!self) return false;
  // A new file renamed over the old one: an older helper that has just left
  // may hold its file for a moment longer while its process winds down (the
  // rename then fails and is tried again briefly), and where the old file
  // could be written while mapped (Wine, Linux), the new process never maps
  // a file that changed under a running one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (replaceExecutable(target, *self)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto settings = readFile(helperSettings(exeFolder))) (void)writeFile(helperSettings(folder), *settings);
  Child c;
  c.program = target;
  c.attrs = plainStart();
  return startChild(c).ok;
}

void printHelper(const std::string& home, const std::string& exePath, const std::string& firstArg,
                 const HelperLife& life) {
  const FoundHelper found = life.find();
  bool running = found != FoundHelper::none;
  const bool byUser = firstArg != "--print-helper" && firstArg != "--quiet";
  std::chrono::milliseconds patience{0};
  if (found == FoundHelper::older) {
    // A start by the user waits for the older process to end, so that the
    // installed copy it ran from can be replaced; the others take the port
    // as soon as the older one lets go of it.
    if (auto why = life.askToLeave(byUser)) {
      life.log(home, "print helper: the running older helper " + *why + "; it goes on serving");
    } else {
      running = false;
      patience = leaveWait;
    }
  }
  auto serve = [&] {
    if (!life.serve(home, patience) && patience.count())
      life.log(home, "print helper: the running older helper did not let go of port " + std::to_string(helperPort) +
                         " within " + std::to_string(leaveWait.count() / 1000) + " s; it goes on serving");
  };
  if (firstArg == "--print-helper") {
    if (!running) serve();
    return;
  }
  if (firstArg == "--quiet") {
    if (running) return;
    life.autostart(exePath);
    serve();
    return;
  }
  if (running) {
    life.showInfo(helperTitle, alreadyRunningMessage);
    return;
  }
  if (life.install(exePath)) return;
  life.autostart(exePath);
  life.showInfoAside(helperTitle, welcomeMessage);
  serve();
}

}  // namespace kc
