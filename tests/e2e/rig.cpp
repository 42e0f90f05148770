/*
 * Runs the product's executable from a Linux test process, either directly or through Wine, inside
 * a throwaway install folder. target() picks once, from KC_E2E_TARGET, which build and which
 * folder of helper programs to use, and hostPath() turns Linux paths into the form that target
 * sees. Install copies the executable and helpers in and keeps per-user variables, which
 * runProgramAt() turns into plain environment entries or an env_exec prefix. runProgram() then
 * spawns the final argv with stdout and stderr captured in a temporary file. Reader methods parse
 * what runs left behind (the launcher log, the taskkill log, the browser's recorded arguments),
 * and /proc scans find and kill leftover processes.
 */
#include "rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "json.h"

// The test process's own environment, copied by runProgram() as the base for every child.
extern char** environ;

namespace kc::e2e {

const Target& target() {
  // The lambda runs only on the first call, so the choice and its paths stay fixed for the whole
  // test process even if KC_E2E_TARGET changes later.
  static const Target chosen = [] {
    Target t;
    const char* which = std::getenv("KC_E2E_TARGET");
    // An unset variable, or any value other than exactly "wine", selects the native build.
    t.wine = which && std::string(which) == "wine";
    if (t.wine) {
      fs::path build = KC_WINDOWS_BUILD_DIR;
      t.exe = build / "launcher" / "KelmorCloud.exe";
      t.standins = build / "tests";
    } else {
      t.exe = KC_NATIVE_EXE;
      t.standins = KC_NATIVE_STANDINS;
    }
    return t;
  }();
  return chosen;
}

std::string hostPath(const fs::path& p) {
  // Made absolute first, so a relative path names the same folder on both targets.
  std::string s = test::utf8(fs::absolute(p));
  if (!target().wine) return s;
  for (char& c : s)
    if (c == '/') c = '\\';
  // Example: /tmp/x becomes Z:\tmp\x, relying on Wine's Z: drive mapping the Linux root.
  return "Z:" + s;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     std::chrono::seconds limit) {
  RunResult r;
  // mkstemp replaces the six X's with a unique suffix and creates the file, so each run gets its
  // own capture file.
  char outName[] = "/tmp/kc-e2e-out-XXXXXX";
  int out = ::mkstemp(outName);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Each extra entry first erases every entry with the same name (the text before the first '='),
  // whether inherited or pushed earlier, so a later entry in extraEnv wins over an earlier one.
  for (const auto& x : extraEnv) {
    std::string name = x.substr(0, x.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    env.push_back(x);
  }
  std::vector<char*> envp, args;
  // envp and args point into env and argv, which must stay alive and unchanged until posix_spawnp
  // has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end-of-file at once on stdin, and its stdout and stderr both go into the one
  // file, interleaved in the order written.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
  // If the spawn failed, status stays -1 and output is whatever the file holds.
  if (rc == 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      // WNOHANG keeps the loop from blocking, so the deadline is checked every 20 ms.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        // A death by signal also gives -1, the same value as a kill at the deadline.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  r.output = test::readText(outName);
  ::unlink(outName);
  return r;
}

Install::Install(std::string_view hint) : tmp_(hint) {
  const Target& t = target();
  // Only the file name is kept; renameProduct() changes it and productPath() rebuilds the full
  // path from it.
  exeName_ = t.exe.filename();
  fs::copy_file(t.exe, dir() / exeName_);
  if (t.wine) {
    // The bin folder sits beside the install folder, not inside it, named after it plus "-bin";
    // runProgramAt() passes it in WINEPATH.
    bin_ = dir() / ".." / (dir().filename().string() + "-bin");
    fs::create_directories(bin_);
    fs::copy_file(t.standins / "taskkill_standin.exe", bin_ / "taskkill.exe", fs::copy_options::overwrite_existing);
  }
  browserRoot_ = dir() / ".browser";
  // Natively the browser copy is placed at construction; under Wine it is placed only by
  // useStandInBrowser().
  if (!t.wine) {
    fs::create_directories(browserFile().parent_path());
    fs::copy_file(t.standins / "browser_echo", browserFile());
  }
}

fs::path Install::browserFile() const {
  if (target().wine) return browserRoot_ / "Program Files (x86)" / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  return browserRoot_ / "bin" / "microsoft-edge";
}

void Install::useStandInBrowser() {
  // Natively nothing is left to do: the constructor placed the browser and runProgramAt() sets the
  // variables on every run.
  if (!target().wine) return;
  fs::create_directories(browserFile().parent_path());
  fs::create_directories(browserRoot_ / "Program Files");
  fs::create_directories(browserRoot_ / "Local App Data");
  fs::copy_file(target().standins / "browser_echo.exe", browserFile(), fs::copy_options::overwrite_existing);
  // Once these are set, userEnv_ is non-empty, so every later Wine run goes through env_exec.
  setUserEnv("ProgramFiles(x86)", browserRoot_ / "Program Files (x86)");
  setUserEnv("ProgramFiles", browserRoot_ / "Program Files");
  setUserEnv("LOCALAPPDATA", browserRoot_ / "Local App Data");
}

std::string Install::windowProfile() const { return hostPath(windowProfilePath()); }

std::string Install::browserPath() const { return hostPath(browserFile()); }

std::optional<std::vector<std::string>> Install::browserArgs(std::chrono::seconds limit) const {
  fs::path record = browserFile();
  // The record is looked for beside the browser file, with ".json" appended to the full file name.
  record += ".json";
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(record)) {
    // nullopt means only that no record appeared in time; a record that does not parse gives an
    // empty list instead.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> args;
  if (auto v = json::parse(test::readText(record)))
    for (auto& a : v->items) args.push_back(a.text);
  return args;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The call after the loop gives one more check at or past the deadline, so even a zero limit
  // tests the condition once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

std::vector<int> processesMentioning(const std::vector<std::string>& needles) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes; entries such as self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    // The test process is left out, since its own command line may hold the needles.
    if (pid == ::getpid()) continue;
    std::string cmdline = test::readText(entry.path() / "cmdline");
    // cmdline separates arguments with NUL bytes; as spaces they let a needle that spans two
    // arguments still match.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // Windows paths may stand in any letter case.
    auto lower = [](std::string t) {
      for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    cmdline = lower(cmdline);
    // An empty cmdline, as for kernel threads or a process that has just gone, never matches, even
    // with no needles.
    bool all = !cmdline.empty();
    for (const auto& n : needles) all = all && cmdline.find(lower(n)) != std::string::npos;
    if (all) found.push_back(pid);
  }
  return found;
}

int killProcessesMentioning(const std::string& needle) {
  int killed = 0;
  // kill fails for processes that ended after the scan or that may not be signalled; those are not
  // counted.
  for (int pid : processesMentioning({needle}))
    if (::kill(pid, SIGKILL) == 0) ++killed;
  return killed;
}

Install::~Install() {
  // Both the Linux form and the Wine form of the folder are searched, so processes naming it
  // either way are ended.
  killProcessesMentioning(test::utf8(dir()));
  if (target().wine) killProcessesMentioning(hostPath(dir()));
}

void Install::addStandInPhp() const {
  const Target& t = target();
  fs::create_directories(at("php"));
  // The copy is named php.exe on both targets.
  fs::copy_file(t.standins / (t.wine ? "php_standin.exe" : "php_standin"), at("php/php.exe"));
  write("www/index.php", "<?php // the application's router\n");
  fs::create_directories(at("www/storage/logs"));
  fs::create_directories(at("www/storage/private"));
}

void Install::renameProduct(const std::string& name) {
  fs::rename(dir() / exeName_, dir() / name);
  exeName_ = name;
}

void Install::setUserEnv(const std::string& name, std::optional<fs::path> value) {
  // A later call for the same exact name replaces the earlier one; names differing only in case
  // stay separate entries.
  std::erase_if(userEnv_, [&](const auto& e) { return e.first == name; });
  userEnv_.emplace_back(name, std::move(value));
}

RunResult Install::run(const std::vector<std::string>& args, std::vector<std::string> extraEnv,
                       std::chrono::seconds limit) const {
  return runProgramAt(productPath(), args, std::move(extraEnv), limit);
}

RunResult Install::runProgramAt(const fs::path& program, const std::vector<std::string>& args,
                                std::vector<std::string> extraEnv, std::chrono::seconds limit) const {
  const Target& t = target();
  std::vector<std::string> argv;
  std::vector<std::string> userEnv;
  // nullopt becomes "NAME=" with an empty value; paths go in hostPath() form, so Windows-style
  // under Wine.
  for (const auto& [name, value] : userEnv_) userEnv.push_back(name + "=" + (value ? hostPath(*value) : std::string()));
  if (t.wine) {
    // Wine sets the per-user variables itself: a Windows parent passes ours on.
    argv = {"wine"};
    // Without user variables wine starts the program by its Linux path; with them, env_exec gets
    // the NAME=value pairs, then "--", then the program's Windows path.
    if (!userEnv.empty()) {
      argv.push_back(test::utf8(t.standins / "env_exec.exe"));
      argv.insert(argv.end(), userEnv.begin(), userEnv.end());
      argv.push_back("--");
      argv.push_back(hostPath(program));
    } else {
      argv.push_back(test::utf8(program));
    }
    extraEnv.push_back("WINEPATH=" + hostPath(bin_));
    // The same path that taskkillCalls() reads back.
    extraEnv.push_back("KC_TASKKILL_LOG=" + hostPath(dir() / ".." / (dir().filename().string() + "-taskkill.log")));
  } else {
    argv = {test::utf8(program)};
    const char* path = std::getenv("PATH");
    // These go first, so caller entries and then user variables replace them by name in
    // runProgram(); the browser folder leads PATH, so its program is found before any other
    // browser.
    extraEnv.insert(extraEnv.begin(), {"PATH=" + test::utf8(browserFile().parent_path()) + ":" + (path ? path : ""),
                                       "LOCALAPPDATA=" + test::utf8(browserRoot_ / "Local App Data"),
                                       // Kept print jobs stay in the install's own folders.
                                       "XDG_DATA_HOME=" + test::utf8(browserRoot_ / "Local App Data")});
    extraEnv.insert(extraEnv.end(), userEnv.begin(), userEnv.end());
  }
  // Caller arguments always come last, after the program or after env_exec's "--" and program.
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, extraEnv, limit);
}

int Install::processesWith(const std::string& arg) const {
  int count = 0;
  // Both the install folder and arg must appear; under Wine the folder is matched in its Windows
  // form.
  for (int pid : processesMentioning({target().wine ? hostPath(dir()) : test::utf8(dir()), arg})) {
    // env_exec, the Windows parent that hands on per-user variables, is not the product.
    std::string cmdline = test::readText(fs::path("/proc") / std::to_string(pid) / "cmdline");
    if (cmdline.find("env_exec") == std::string::npos) ++count;
  }
  return count;
}

std::vector<std::string> Install::logEvents() const {
  std::vector<std::string> events;
  std::istringstream in(read("www/storage/logs/launcher.log"));
  // A stamp is a date and a time of day in fixed-width digits, then one space, at the very start
  // of a line: 20 characters in all.
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  std::string all = in.str(), line;
  std::size_t start = 0;
  // Lines end in "\n" alone; messages may hold line breaks of their own.
  while (start < all.size()) {
    std::size_t next = start;
    // A line runs past each newline until the text after it starts with a stamp or the log ends;
    // only 20 characters are tested, exactly a stamp's length.
    do {
      next = all.find('\n', next);
      if (next == std::string::npos) next = all.size();
      ++next;
    } while (next < all.size() && !std::regex_search(all.substr(next, 20), stamp));
    line = all.substr(start, next - start);
    std::smatch m;
    // The stamp is dropped when present; a first line without one is kept whole.
    if (std::regex_search(line, m, stamp)) line = m.suffix();
    // Only the final newline goes; inner line breaks stay part of the message.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    events.push_back(line);
    start = next;
  }
  return events;
}

std::vector<std::vector<std::string>> Install::taskkillCalls() const {
  std::vector<std::vector<std::string>> calls;
  // Each line is one JSON argument list; a line that does not parse still counts as a call, with
  // no arguments.
  fs::path log = dir() / ".." / (dir().filename().string() + "-taskkill.log");
  std::istringstream in(test::readText(log));
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    std::vector<std::string> args;
    if (v)
      for (auto& a : v->items) args.push_back(a.text);
    calls.push_back(args);
  }
  return calls;
}

std::string waitForBox(const std::string& title, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // The anchors make xdotool match the whole window name, not part of it; the title is not
    // escaped, so any regex characters in it keep their meaning.
    auto found = runProgram({"xdotool", "search", "--name", "^" + title + "$"}, {}, std::chrono::seconds(5));
    std::istringstream ids(found.output);
    std::string id;
    // Only a zero status with at least one id counts; the first id printed is returned.
    if (found.status == 0 && (ids >> id)) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

bool answerBox(const std::string& title, const std::string& key, std::chrono::seconds limit) {
  // Keys typed on the display while a box does not take input yet are held
  // and may reach the next box: box_answer posts the key to this box alone.
  auto r =
      runProgram({"wine", test::utf8(target().standins / "box_answer.exe"), title, key, std::to_string(limit.count())},
                 {}, limit + std::chrono::seconds(60));
  return r.status == 0;
}

}  // namespace kc::e2e
