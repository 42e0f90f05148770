// The pieces of the app window: its profile folder, the browser's arguments,
// where browsers are looked for and how the default browser is reached.
// browserCandidates and defaultBrowser differ per platform
// (window_windows.cpp, window_posix.cpp); the rest is window.cpp.
#pragma once

#include <string>
#include <vector>

#include "os.h"

namespace kc {

// The browser's arguments for the address, in their fixed order;
// "--kiosk-printing" last and only with a direct-print setting.
std::vector<std::string> windowArgs(const std::string& address, const std::string& profile, bool kioskPrinting);

// Where Edge or Chrome may be installed, in the order they are tried.
std::vector<std::string> browserCandidates();

// The plain start that hands the address to the default browser.
Child defaultBrowser(const std::string& address);

}  // namespace kc
