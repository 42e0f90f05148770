/*
 * Builds the paths of the files the launcher uses under the install folder and the per-user
 * folders, reads the app port and appends launcher log lines. The install folder lives in one
 * function-local string, "." until setInstallFolder replaces it; installFolder hands out a
 * reference to that same string, so a reference taken earlier sees later sets. Every path goes
 * through joinPath, which drops empty parts, so an empty home yields paths relative to the working
 * folder.
 */
#include "install.h"

#include "json.h"
#include "os.h"

namespace kc {

namespace {
// Made on first call, so code that runs before main still finds "." here.
std::string& folderValue() {
  static std::string folder = ".";
  return folder;
}
}  // namespace

const std::string& installFolder() { return folderValue(); }
void setInstallFolder(std::string folder) { folderValue() = std::move(folder); }

std::string home() {
  std::string exe = exePath();
  if (exe.empty()) return ".";
  // A path with no separator gives "" here, e.g. "KelmorCloud.exe" alone, and the paths below then
  // lose their home part.
  return parentPath(exe);
}

std::int64_t port(const std::string& home) {
  auto text = readFile(desktopFlag(home));
  // Any failure reading the flag falls back to 8080: no file, unparsable JSON, a non-object, or no
  // decodable "port".
  if (!text) return 8080;
  auto value = json::parse(*text);
  std::int64_t p = 0;
  if (!value || !value->isObject() || !json::decodeRecord(*value, {{"port", &p}})) return 8080;
  // Zero and negatives also give 8080, e.g. {"port": -1}; {"port": 9000} gives 9000.
  return p > 0 ? p : 8080;
}

void logLine(const std::string& home, std::string_view event) {
  std::string line = localTimestamp();
  line += ' ';
  line += event;
  line += '\n';
  // The result of appendFile is dropped, so logging can never stop a start.
  appendFile(launcherLog(home), line);
}

std::string phpProgram(const std::string& home) { return joinPath({home, "php", "php.exe"}); }
std::string phpSettings(const std::string& home) { return joinPath({home, "php", "php.ini"}); }
std::string wwwFolder(const std::string& home) { return joinPath({home, "www"}); }
std::string appEntry(const std::string& home) { return joinPath({home, "www", "index.php"}); }
std::string desktopFlag(const std::string& home) { return joinPath({home, "www", "desktop.flag"}); }
std::string logsFolder(const std::string& home) { return joinPath({home, "www", "storage", "logs"}); }
std::string launcherLog(const std::string& home) { return joinPath({logsFolder(home), "launcher.log"}); }
std::string serverLog(const std::string& home) { return joinPath({logsFolder(home), "server.log"}); }
std::string serverPidFile(const std::string& home) {
  return joinPath({home, "www", "storage", "private", "server.pid"});
}
std::string clientFile(const std::string& home) { return joinPath({home, "client.json"}); }

std::vector<std::string> directPrintFlagPaths(const std::string& home) {
  return {joinPath({home, "www", "storage", "private", "direct-print.flag"}), joinPath({home, "direct-print.flag"})};
}

std::string helperSettings(const std::string& folder) { return joinPath({folder, "kelmor-print.json"}); }

std::string localAppData() { return getEnv("LOCALAPPDATA").value_or(""); }
std::string windowProfile() { return joinPath({localAppData(), "KelmorCloud", "window"}); }
std::string helperInstallFolder() { return joinPath({localAppData(), "KelmorPrint"}); }
std::string jobsFolder() {
  // No data folder: no store, rather than one beside wherever the helper
  // was started.
  std::string data = userDataFolder();
  if (data.empty()) return {};
  return joinPath({data, "KelmorPrint", "jobs"});
}

}  // namespace kc
