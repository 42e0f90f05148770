// The print helper's life: one instance per computer, a newer build taking
// over from an older one, the per-user installation, and the start with
// Windows.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "autostart.h"
#include "install.h"
#include "os.h"

namespace kc {

extern const char* const helperTitle;
extern const char* const welcomeMessage;
extern const char* const alreadyRunningMessage;

// The name of the door through which a newer helper of the same user asks
// the running one to leave (never an HTTP route: no page can open it).
extern const char* const helperDoor;

// How long a start waits for an older helper to leave before it behaves as
// if the older one were as new as itself.
constexpr std::chrono::milliseconds leaveWait{5000};

// Whether anything accepts a connection on 127.0.0.1:9188 within 500 ms.
bool helperRunning();

// What answers on the helper port.
enum class FoundHelper {
  none,     // nothing accepts a connection
  older,    // a helper of an older build (or one that does not say its build)
  current,  // a helper as new or newer, or a listener that is not a helper
};

// Reads what the /ping reply `body` (status 200) says of the helper that
// sent it: older or current, compared with `ownBuild`.
FoundHelper judgePing(int status, std::string_view body, std::string_view ownBuild);

// Probes the port and asks /ping who answers.
FoundHelper findHelper();

// Asks the running helper to leave through its door; it stops listening at
// once. With `untilGone` it also waits, at most leaveWait, for the helper's
// process to end (its file is then free to be replaced). Nothing when the
// knock was taken; else why the helper cannot be asked.
std::optional<std::string> askHelperToLeave(bool untilGone);

// Listens on the helper port, trying again for `patience` while an older
// helper lets go of it, holds the helper's door (a knock stops serving
// gracefully) and serves. False when the port could not be had.
bool serveHelper(const std::string& home, std::chrono::milliseconds patience);

// Starts the executable again with "--print-helper" in the background,
// unless a helper as new or newer (or another listener) answers already.
void startHelper(const std::string& exePath);

// Copies the executable (and kelmor-print.json beside it) into the per-user
// install folder and starts the copy. True only when the copy was written and
// started; false for the installed copy itself.
bool installSelf(const std::string& exePath);

// What printHelper calls; tests replace them.
struct HelperLife {
  std::function<FoundHelper()> find = findHelper;
  std::function<std::optional<std::string>(bool untilGone)> askToLeave = askHelperToLeave;
  std::function<bool(const std::string& home, std::chrono::milliseconds patience)> serve = serveHelper;
  std::function<bool(const std::string& exe)> install = installSelf;
  std::function<void(const std::string& exe)> autostart = startAtLogon;
  // A line in the launcher log, whose folder a helper's install may lack.
  std::function<void(const std::string& home, std::string_view event)> log = [](const std::string& h,
                                                                                std::string_view e) {
    (void)makeDirs(logsFolder(h));
    logLine(h, e);
  };
  std::function<void(const std::string& title, const std::string& text)> showInfo =
      [](const std::string& t, const std::string& x) { info(t, x); };
  // Shows a box on a thread of its own, so that serving goes on; nothing waits for it.
  std::function<void(const std::string& title, const std::string& text)> showInfoAside =
      [](const std::string& t, const std::string& x) { infoAside(t, x); };
};

// The whole print helper role for this start.
void printHelper(const std::string& home, const std::string& exePath, const std::string& firstArg,
                 const HelperLife& life);

}  // namespace kc
