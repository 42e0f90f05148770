// The install folder and what lives in it: the folder of KelmorCloud.exe,
// with php\ and www\ beside it. Every path of a file the launcher reads or
// writes there is made here, and so are the per-user folders under
// %LOCALAPPDATA%; the app port and the launcher log come with them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kc {

// The folder of the running executable, "." when its path cannot be had.
std::string home();

// The install folder found at start-up, kept for the whole run.
const std::string& installFolder();
void setInstallFolder(std::string folder);

// The app port from www\desktop.flag, 8080 unless it names one above 0.
std::int64_t port(const std::string& home);

// Appends "YYYY-MM-DD HH:MM:SS text\n" to www\storage\logs\launcher.log in one
// write; never creates the folder and never reports a failure.
void logLine(const std::string& home, std::string_view event);

// --- Paths under the install folder `home` ---------------------------------

std::string phpProgram(const std::string& home);     // php\php.exe
std::string phpSettings(const std::string& home);    // php\php.ini
std::string wwwFolder(const std::string& home);      // www
std::string appEntry(const std::string& home);       // www\index.php
std::string desktopFlag(const std::string& home);    // www\desktop.flag
std::string logsFolder(const std::string& home);     // www\storage\logs
std::string launcherLog(const std::string& home);    // www\storage\logs\launcher.log
std::string serverLog(const std::string& home);      // www\storage\logs\server.log
std::string serverPidFile(const std::string& home);  // www\storage\private\server.pid
std::string clientFile(const std::string& home);     // client.json

// The two places of direct-print.flag, in the order they are looked at:
// www\storage\private\direct-print.flag, then direct-print.flag.
std::vector<std::string> directPrintFlagPaths(const std::string& home);

// kelmor-print.json in the print helper's folder `folder`.
std::string helperSettings(const std::string& folder);

// --- Per-user folders ---------------------------------------------------------

// %LOCALAPPDATA%, "" when it is unset (the folders below are then relative).
std::string localAppData();
// %LOCALAPPDATA%\KelmorCloud\window: the app window's browser profile.
std::string windowProfile();
// %LOCALAPPDATA%\KelmorPrint: the print helper's per-user installation.
std::string helperInstallFolder();
// The print jobs the helper keeps: %LOCALAPPDATA%\KelmorPrint\jobs on
// Windows, KelmorPrint/jobs in the XDG data folder elsewhere.
std::string jobsFolder();

}  // namespace kc
