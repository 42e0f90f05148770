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
  if (status != 200) return FoundHelper::other;
  auto v = json::parseFirst(body);
  if (v.status != json::ParseStatus::Ok || !v.value.isObject()) return FoundHelper::other;
  const json::Value* app = v.value.find("app");
  if (!app || app->kind != json::Value::Kind::String || app->text != "kelmor-print") return FoundHelper::other;
  // A helper that does not say its build predates builds: older than any.
  const json::Value* build = v.value.find("build");
  std::string_view theirs = build && build->kind == json::Value::Kind::String ? build->text : std::string_view();
  return compareBuilds(theirs, ownBuild) < 0 ? FoundHelper::older : FoundHelper::current;
}

namespace {

void logHelper(const std::string& home, std::string_view event) {
  (void)makeDirs(logsFolder(home));
  logLine(home, event);
}

}  // namespace

HelperFound findHelper() {
  if (!helperRunning()) return {};
  // The door says who holds it at once, whatever the printers do.
  std::string why;
  if (auto k = Knock::open(helperDoor, why)) {
    const std::string& theirs = k->holder().word;
    return {compareBuilds(theirs, productBuild()) < 0 ? FoundHelper::older : FoundHelper::current, theirs};
  }
  // No door: a helper from before doors, another user's, or a listener that
  // is no helper. /ping may take as long as its spooler bound allows.
  constexpr std::size_t maxReply = 65536;
  net::GetResponse r =
      net::get("http://127.0.0.1:" + std::to_string(helperPort) + "/ping", pingWait, 0,
               [](int, std::string_view body) { return body.size() > maxReply; }, {{"Origin", "http://localhost"}});
  if (!r.ok || !r.bodyOk) return {FoundHelper::silent, {}};
  const FoundHelper kind = judgePing(r.status, r.body, productBuild());
  std::string build;
  if (auto v = json::parseFirst(r.body); v.status == json::ParseStatus::Ok && v.value.isObject())
    if (const json::Value* b = v.value.find("build"); b && b->kind == json::Value::Kind::String) build = b->text;
  return {kind, build};
}

Asked askHelperToLeave(bool untilGone, std::string& why) {
  auto k = Knock::open(helperDoor, why);
  if (!k) {
    why = "cannot be asked to leave: " + why;
    return why.ends_with("it has no door") ? Asked::stays : Asked::changed;
  }
  const DoorHolder holder = k->holder();
  if (compareBuilds(holder.word, productBuild()) >= 0) {
    why = "was followed by build " + holder.word;
    return Asked::changed;
  }
  switch (k->ask(productBuild(), doorStep)) {
    case Knock::Answer::leaves:
      // It has stopped listening; one that is still finishing a request after
      // the wait is left to finish (its file may then stay locked a little
      // longer, which installSelf allows for).
      if (untilGone) (void)k->waitGone(goneWait);
      return Asked::left;
    case Knock::Answer::stays: why = "refused to leave"; return Asked::stays;
    case Knock::Answer::none: break;
  }
  why = "did not answer at its door within " + std::to_string(doorStep.count()) + " ms";
  return Asked::changed;
}

bool serveHelper(const std::string& home, std::chrono::milliseconds patience) {
  HelperServer server;
  // The older helper closes its listener as soon as it is asked to leave;
  // trying again briefly keeps the port without a listener only that long.
  // A door held meanwhile is another start's that took the port first (the
  // older one closed its door before it answered): no use waiting then.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int tries = 1; !server.listen(helperPort); ++tries) {
    std::string other;
    if (std::chrono::steady_clock::now() >= deadline || (tries % 20 == 0 && Knock::open(helperDoor, other)))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A newer helper of the same user asks through the door: serving stops
  // accepting at once, the requests in hand finish, and the process ends.
  // An equal or older build is refused.
  const std::string own = productBuild();
  Door::Leave leave = [own](std::string_view asker) { return compareBuilds(asker, own) > 0; };
  // Leaving, its workers print no more held slips: the newer helper gets
  // the store once the requests in hand are answered.
  std::function<void()> leaving;
  HelperHandler handler = helperService(home, &leaving);
  // Only once the asker has heard the answer: one that gave up meanwhile
  // leaves this helper serving.
  Door::Gone gone = [&server, &home, &leaving, own](std::string_view asker) {
    server.stop();
    leaving();
    logHelper(home, "print helper: build " + own + " leaves for build " + std::string(asker));
  };
  std::string why;
  auto door = Door::hold(helperDoor, own, leave, why, gone);
  // The name of a helper that has just left is free before it answers;
  // another holder's goes only when that one does.
  const auto until = std::chrono::steady_clock::now() + doorStep;
  while (!door && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    door = Door::hold(helperDoor, own, leave, why, gone);
  }
  if (!door) logHelper(home, "print helper: serves without a door (" + why + "); a newer build cannot ask it to leave");
  return server.serve(std::move(handler));
}

void startHelper(const std::string& exePath) {
  // An older helper is taken over by the one started here, which also says
  // why when it cannot.
  const FoundHelper found = findHelper().kind;
  if (found == FoundHelper::current || found == FoundHelper::other) return;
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

bool startInstalledCopy(const std::string& exePath) {
  const std::string folder = helperInstallFolder();
  if (localAppData().empty() || sameFolder(parentPath(exePath), folder)) return false;
  const std::string target = joinPath({folder, "KelmorPrint.exe"});
  if (!fileExists(target)) return false;
  Child c;
  c.program = target;
  c.attrs = plainStart();
  return startChild(c).ok;
}

void printHelper(const std::string& home, const std::string& exePath, const std::string& firstArg,
                 const HelperLife& life) {
  const bool byUser = firstArg != "--print-helper" && firstArg != "--quiet";
  const std::string port = std::to_string(helperPort);
  // One start, as phases: look at the port, ask an older helper to leave,
  // prepare (install, start at logon), serve, or wait before looking again.
  // Whoever holds the port may change meanwhile (several builds starting at
  // once): each look decides afresh, until startLimit; every end without
  // serving says why.
  enum class Phase { look, ask, prepare, serve, wait, ended };
  Phase phase = Phase::look;
  std::chrono::milliseconds patience{0};  // serve's limit: how long the port may stay taken
  // The one place a phase is entered, with its limit.
  auto enter = [&](Phase p, std::chrono::milliseconds limit = std::chrono::milliseconds{0}) {
    phase = p;
    patience = limit;
  };
  const auto deadline = life.now() + startLimit;
  std::string why;  // the last reason to look again
  bool prepared = false;
  std::optional<std::chrono::steady_clock::time_point> noDoorSince;
  HelperFound found;
  auto end = [&](const std::string& event, bool box) {
    life.log(home, "print helper: " + event);
    if (box && byUser) life.showInfo(helperTitle, alreadyRunningMessage);
    enter(Phase::ended);
  };
  while (phase != Phase::ended) {
    switch (phase) {
      case Phase::look:
        found = life.find();
        switch (found.kind) {
          case FoundHelper::current:
            end("build " + found.build + " serves already; this start (build " + life.build + ") ends", true);
            break;
          case FoundHelper::other:
            end("port " + port + " is held by a program that is not a print helper; this start ends", true);
            break;
          case FoundHelper::silent:
            why = "the program on port " + port + " did not answer /ping within " +
                  std::to_string(pingWait.count() / 1000) + " s; it goes on serving";
            enter(Phase::wait);
            break;
          case FoundHelper::older: enter(Phase::ask); break;
          case FoundHelper::none: enter(Phase::prepare); break;
        }
        break;
      case Phase::ask: {
        // A start by the user waits for the older process to end, so that
        // the installed copy it ran from can be replaced; the others take
        // the port as soon as the older one lets go of it.
        std::string reason;
        const Asked asked = life.askToLeave(byUser, reason);
        if (asked == Asked::left) {
          enter(Phase::prepare, leaveWait);
          break;
        }
        why = "the running older helper " + reason + "; it goes on serving";
        const auto now = life.now();
        // One without a door is looked at again for a moment: one that has
        // just taken over publishes its door a moment after it listens.
        if (asked == Asked::stays &&
            !(reason.ends_with("it has no door") && (!noDoorSince || now - *noDoorSince < noDoorGrace))) {
          end(why, true);
          break;
        }
        if (asked == Asked::stays && !noDoorSince) noDoorSince = now;
        enter(Phase::wait);
        break;
      }
      case Phase::prepare:
        if (!prepared) {
          prepared = true;
          if (byUser && life.install(exePath)) {
            end("build " + life.build + " was installed and its installed copy started; this start ends", false);
            break;
          }
          // The older installed copy stays in use (its process outlived the
          // wait, or something else holds its file): the installed build
          // starts again rather than this one from where it lies (the
          // download), which would register that place for every logon.
          if (byUser && patience.count() && life.startInstalled(exePath)) {
            end("the installed copy could not be replaced; it starts again as it is", false);
            break;
          }
          if (firstArg != "--print-helper") life.autostart(exePath);
          if (byUser) life.showInfoAside(helperTitle, welcomeMessage);
        }
        enter(Phase::serve, patience);
        break;
      case Phase::serve:
        if (life.serve(home, patience)) {
          enter(Phase::ended);
          break;
        }
        why = patience.count() ? "the running older helper did not let go of port " + port + " within " +
                                     std::to_string(leaveWait.count() / 1000) + " s; it goes on serving"
                               : "port " + port + " was taken by another start";
        enter(Phase::wait);
        break;
      case Phase::wait:
        if (life.now() >= deadline) {
          end(why, false);
          break;
        }
        life.pause();
        enter(Phase::look);
        break;
      case Phase::ended: break;
    }
  }
}

}  // namespace kc
