// The print helper's life: one instance per computer, the per-user
// installation, and the start with Windows.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "autostart.h"
#include "os.h"

namespace kc {

extern const char* const helperTitle;
extern const char* const welcomeMessage;
extern const char* const alreadyRunningMessage;

// Whether anything accepts a connection on 127.0.0.1:9188 within 500 ms.
bool helperRunning();

// Starts the executable again with "--print-helper" in the background,
// unless a helper answers already.
void startHelper(const std::string& exePath);

// Copies the executable (and kelmor-print.json beside it) into the per-user
// install folder and starts the copy. True only when the copy was written and
// started; false for the installed copy itself.
bool installSelf(const std::string& exePath);

// What printHelper calls; tests replace them.
struct HelperLife {
  std::function<bool()> running = helperRunning;
  std::function<bool(const std::string& home)> serve;
  std::function<bool(const std::string& exe)> install = installSelf;
  std::function<void(const std::string& exe)> autostart = startAtLogon;
  std::function<void(const std::string& title, const std::string& text)> showInfo =
      [](const std::string& t, const std::string& x) { info(t, x); };
  // Shows a box on a thread of its own, so that serving goes on; nothing waits for it.
  std::function<void(const std::string& title, const std::string& text)> showInfoAside =
      [](const std::string& t, const std::string& x) { std::thread([t, x] { info(t, x); }).detach(); };
};

// The whole print helper role for this start.
void printHelper(const std::string& home, const std::string& exePath, const std::string& firstArg,
                 const HelperLife& life);

}  // namespace kc
