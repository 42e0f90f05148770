/*
 * Starts PHP's built-in web server for an install folder, checks over HTTP whether it answers, and
 * stops it by the pid it recorded. startServer checks in turn whether the server already answers,
 * whether the port is taken and whether the files are missing. Only then does it launch php with
 * phpArgs and serverEnvironment, write the pid file and poll up as ServerWait directs. stopServer
 * reads that pid file back, kills the process if the text parses as a positive number, and deletes
 * the file. The pid file is the only state the two share.
 */
#include "server.h"

#include <charconv>
#include <thread>

#include "install.h"
#include "net.h"

namespace kc {

const char* const notInstalledMessage =
    "KelmorMabu is not installed in this folder (php\\php.exe or www\\index.php is missing next to "
    "KelmorCloud.exe).\n\nInstall it with KelmorMabu-Setup.exe. (In the build kit, run MAKE-SETUP.bat first.)";

bool up(std::int64_t port) {
  auto r = net::getHead("http://127.0.0.1:" + std::to_string(port) + "/login", std::chrono::seconds(2));
  // Any status below 500 counts, so a 404 or a redirect still means the server runs; a failed
  // request or a 5xx does not.
  return r.ok && r.status < 500;
}

bool portFree(std::int64_t port) { return net::canListen("0.0.0.0", port); }

std::vector<std::string> phpArgs(const std::string& home, std::int64_t port) {
  std::vector<std::string> args;
  std::string ini = phpSettings(home);
  // Without the settings file, php is started with no -c at all.
  if (fileExists(ini)) args = {"-c", ini};
  args.insert(args.end(), {"-S", "0.0.0.0:" + std::to_string(port), "-t", wwwFolder(home), appEntry(home)});
  return args;
}

static bool sameNameIgnoringCase(std::string_view entry, std::string_view name) {
  // The name ends at the first "=" after its first character ("=C:=C:\x" is one).
  std::size_t eq = entry.find('=', 1);
  std::string_view entryName = entry.substr(0, eq);
  if (entryName.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(entryName[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

std::vector<std::string> serverEnvironment(const std::string& home, std::vector<std::string> env) {
  // Inherited copies in any letter case are dropped before the new values are appended, so the
  // child sees each name once.
  std::erase_if(env, [](const std::string& e) {
    return sameNameIgnoringCase(e, "KELMOR_HOME") || sameNameIgnoringCase(e, "KELMOR_DESKTOP");
  });
  env.push_back("KELMOR_HOME=" + home);
  env.push_back("KELMOR_DESKTOP=1");
  return env;
}

Error startServer(const std::string& home, std::int64_t port, const ServerWait& wait) {
  // A server that already answers counts as success; nothing is started and no pid file is
  // written.
  if (up(port)) return std::nullopt;
  if (!portFree(port)) return "port " + std::to_string(port) + " is used by another program";
  std::string php = phpProgram(home);
  if (!fileExists(php) || !fileExists(appEntry(home))) return notInstalledMessage;

  Child child;
  child.program = php;
  child.args = phpArgs(home, port);
  child.attrs = background();
  child.workDir = wwwFolder(home);
  child.env = serverEnvironment(home, environment());
  (void)makeDirs(logsFolder(home));
  child.outputFile = serverLog(home);
  Started started = startChild(child);
  if (!started.ok) return "could not start PHP: " + started.error;

  (void)writeFile(serverPidFile(home), itoa(std::uint64_t(started.pid)));
  logLine(home, "server started pid " + std::to_string(started.pid) + " port " + std::to_string(port));

  // With the defaults this is 60 probes, each up to 2 s plus a 500 ms pause after a failure.
  for (int i = 0; i < wait.probes; ++i) {
    if (up(port)) return std::nullopt;
    std::this_thread::sleep_for(wait.pause);
  }
  return "the server did not start (see www\\storage\\logs\\server.log)";
}

static std::string_view trimSpace(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

void stopServer(const std::string& home) {
  std::string pidFile = serverPidFile(home);
  auto text = readFile(pidFile);
  if (!text) return;
  std::string_view digits = trimSpace(*text);
  // from_chars takes no leading "+", so it is stripped first; "  +123\n" gives 123.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Trailing characters, overflow or no digits leave pid 0, so nothing is killed.
  if (ec != std::errc() || end != digits.data() + digits.size()) pid = 0;
  if (pid > 0) {
    kill(pid);
    logLine(home, "server stopped pid " + std::to_string(pid));
  }
  // The file is removed even when it held no usable pid, so a bad file does not linger.
  removeFile(pidFile);
}

}  // namespace kc
