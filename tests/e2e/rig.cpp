#include "rig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "json.h"

extern char** environ;

namespace kc::e2e {

const Target& target() {
  static const Target t = [] {
    Target t;
    const char* which = std::getenv("KC_E2E_TARGET");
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
  return t;
}

std::string hostPath(const fs::path& p) {
  std::string s = test::utf8(fs::absolute(p));
  if (!target().wine) return s;
  for (char& c : s)
    if (c == '/') c = '\\';
  return "Z:" + s;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     std::chrono::seconds limit) {
  RunResult r;
  char outName[] = "/tmp/kc-e2e-out-XXXXXX";
  int out = ::mkstemp(outName);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& x : extraEnv) {
    std::string name = x.substr(0, x.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    env.push_back(x);
  }
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out);
  if (rc == 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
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
  fs::copy_file(t.exe, dir() / t.exe.filename());
  if (t.wine) {
    bin_ = dir() / ".." / (dir().filename().string() + "-bin");
    fs::create_directories(bin_);
    fs::copy_file(t.standins / "taskkill_standin.exe", bin_ / "taskkill.exe", fs::copy_options::overwrite_existing);
  }
}

void Install::addStandInPhp() const {
  const Target& t = target();
  fs::create_directories(at("php"));
  fs::copy_file(t.standins / (t.wine ? "php_standin.exe" : "php_standin"), at("php/php.exe"));
  write("www/index.php", "<?php // the application's router\n");
  fs::create_directories(at("www/storage/logs"));
  fs::create_directories(at("www/storage/private"));
}

RunResult Install::run(const std::vector<std::string>& args, std::vector<std::string> extraEnv,
                       std::chrono::seconds limit) const {
  const Target& t = target();
  std::vector<std::string> argv;
  if (t.wine) {
    argv = {"wine", test::utf8(dir() / t.exe.filename())};
    extraEnv.push_back("WINEPATH=" + hostPath(bin_));
    extraEnv.push_back("KC_TASKKILL_LOG=" + hostPath(dir() / ".." / (dir().filename().string() + "-taskkill.log")));
  } else {
    argv = {test::utf8(dir() / t.exe.filename())};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, extraEnv, limit);
}

std::vector<std::string> Install::logEvents() const {
  std::vector<std::string> events;
  std::istringstream in(read("www/storage/logs/launcher.log"));
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  std::string all = in.str(), line;
  std::size_t start = 0;
  // Lines end in "\n" alone; messages may hold line breaks of their own.
  while (start < all.size()) {
    std::size_t next = start;
    do {
      next = all.find('\n', next);
      if (next == std::string::npos) next = all.size();
      ++next;
    } while (next < all.size() && !std::regex_search(all.substr(next, 20), stamp));
    line = all.substr(start, next - start);
    std::smatch m;
    if (std::regex_search(line, m, stamp)) line = m.suffix();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    events.push_back(line);
    start = next;
  }
  return events;
}

std::vector<std::vector<std::string>> Install::taskkillCalls() const {
  std::vector<std::vector<std::string>> calls;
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

bool answerBox(const std::string& title, const std::string& key, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = runProgram({"xdotool", "search", "--name", "^" + title + "$"}, {}, std::chrono::seconds(5));
    std::istringstream ids(found.output);
    std::string id;
    if (found.status == 0 && (ids >> id)) {
      runProgram({"xdotool", "windowactivate", "--sync", id}, {}, std::chrono::seconds(5));
      runProgram({"xdotool", "windowfocus", "--sync", id}, {}, std::chrono::seconds(5));
      runProgram({"xdotool", "key", "--window", id, key}, {}, std::chrono::seconds(5));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace kc::e2e
