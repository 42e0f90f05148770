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
#include "build.h"
#include "install.h"
#include "os.h"

namespace kc {

extern const char* const helperTitle;
extern const char* const welcomeMessage;
extern const char* const alreadyRunningMessage;

// The name of the door through which a newer helper of the same user asks
// the running one to leave (never an HTTP route: no page can open it).
extern const char* const helperDoor;

// How long a start waits for an older helper to let go of the port once it
// agreed to leave, before it behaves as if the older one were as new as
// itself.
constexpr std::chrono::milliseconds leaveWait{5000};

// How long a start by the user waits for the older process to end once it
// agreed to leave, so that the installed copy can be replaced: as long as
// the last request it answers may take (a confirmed print to a spooler).
constexpr std::chrono::milliseconds goneWait{45000};

// How long /ping may take: a helper whose spooler hangs answers it within
// its own bound (8 s at most).
constexpr std::chrono::milliseconds pingWait{10000};

// How long a start goes on finding, asking and waiting for the helper on the
// port (whose holder may change meanwhile, when several builds start at
// once) before it ends and says why.
constexpr std::chrono::milliseconds startLimit{10000};

// How long a start goes on looking when an older helper answers /ping but
// has no door: one that has just taken over publishes its door a moment
// after it listens, one from before doors never does.
constexpr std::chrono::milliseconds noDoorGrace{2000};

// Whether anything accepts a connection on 127.0.0.1:9188 within 500 ms.
bool helperRunning();

// What answers on the helper port.
enum class FoundHelper {
  none,     // nothing accepts a connection
  older,    // a helper of an older build (or one that does not say its build)
  current,  // a helper as new or newer
  other,    // a listener that is not a helper
  silent,   // a listener that did not answer /ping within pingWait
};

struct HelperFound {
  FoundHelper kind = FoundHelper::none;
  std::string build;  // what the helper said, when it did
};

// Reads what the /ping reply `body` (status 200) says of the helper that
// sent it: older, current or other, compared with `ownBuild`.
FoundHelper judgePing(int status, std::string_view body, std::string_view ownBuild);

// Probes the port, then asks the helper's door who holds it (an answer that
// needs no printer), and /ping only when no door answers.
HelperFound findHelper();

// What came of asking the older helper to leave.
enum class Asked {
  left,     // it has stopped listening (and, when waited for, ended)
  changed,  // it did not answer, or another holds the door now: look again
  stays,    // it cannot be asked
};

// Asks the running helper to leave through its door, naming its process and
// this build; it stops listening at once. With `untilGone` it also waits, at
// most goneWait, for the helper's process to end (its file is then free to
// be replaced). `why` says why it did not leave.
Asked askHelperToLeave(bool untilGone, std::string& why);

// Listens on the helper port, trying again for `patience` while an older
// helper lets go of it, holds the helper's door (a knock of a newer build
// stops serving gracefully; serving without a door is logged) and serves.
// False when the port could not be had.
bool serveHelper(const std::string& home, std::chrono::milliseconds patience);

// Starts the executable again with "--print-helper" in the background,
// unless a helper as new or newer (or another listener) answers already.
void startHelper(const std::string& exePath);

// Copies the executable (and kelmor-print.json beside it) into the per-user
// install folder and starts the copy. True only when the copy was written and
// started; false for the installed copy itself.
bool installSelf(const std::string& exePath);

// Starts the installed copy as it is, plainly, unless `exePath` is that copy
// or there is none. True when it was started.
bool startInstalledCopy(const std::string& exePath);

// What printHelper calls; tests replace them.
struct HelperLife {
  std::function<HelperFound()> find = findHelper;
  std::function<Asked(bool untilGone, std::string& why)> askToLeave = askHelperToLeave;
  std::function<bool(const std::string& home, std::chrono::milliseconds patience)> serve = serveHelper;
  std::function<bool(const std::string& exe)> install = installSelf;
  std::function<bool(const std::string& exe)> startInstalled = startInstalledCopy;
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
  // The clock of startLimit, and the pause between two looks at the port.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void()> pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  // This build.
  std::string build = productBuild();
};

// The whole print helper role for this start.
void printHelper(const std::string& home, const std::string& exePath, const std::string& firstArg,
                 const HelperLife& life);

}  // namespace kc
