// Starting the print helper with the user's session: the per-user Run value
// on Windows (autostart_windows.cpp), an XDG autostart entry on Linux
// desktops (autostart_posix.cpp).
#pragma once

#include <string>

namespace kc {

// Registers the executable to start at the user's logon with "--quiet".
void startAtLogon(const std::string& exePath);

}  // namespace kc
