// The end-to-end rig: runs the real executable in a temporary install folder,
// natively or under Wine, from a Linux test process. Wine runs need the
// environment of tools/wine-env.sh (prefix, wineserver, Xvfb display).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace kc::e2e {

namespace fs = std::filesystem;

struct Target {
  bool wine = false;
  fs::path exe;       // KelmorCloud or KelmorCloud.exe
  fs::path standins;  // folder of the stand-in programs of the same build
};

// The target chosen by KC_E2E_TARGET ("native" or "wine").
const Target& target();

// The Windows form of a Linux path under Wine ("Z:\tmp\x"), else the path.
std::string hostPath(const fs::path& p);

struct RunResult {
  int status = -1;  // exit status, -1 when it had to be killed at the time limit
  std::string output;  // what the process (and Wine) wrote to stdout and stderr
};

// Runs a program to its end, with extra "NAME=value" environment entries.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     std::chrono::seconds limit);

// An install folder with the product in it.
class Install {
 public:
  explicit Install(std::string_view hint = "kelmor install");
  const fs::path& dir() const { return tmp_.path(); }
  fs::path at(std::string_view rel) const { return dir() / test::fromUtf8(rel); }
  void write(std::string_view rel, std::string_view text) const { tmp_.write(rel, text); }
  std::string read(std::string_view rel) const { return test::readText(at(rel)); }
  bool exists(std::string_view rel) const { return fs::exists(at(rel)); }
  // The install folder as the product sees it (its `home`).
  std::string home() const { return hostPath(dir()); }
  // php/php.exe as the stand-in, www/index.php, and the storage folders.
  void addStandInPhp() const;
  // Runs the product with the arguments; Wine's PATH gets the stand-in
  // taskkill first.
  RunResult run(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {},
                std::chrono::seconds limit = std::chrono::seconds(90)) const;
  // The launcher log's lines without their timestamps.
  std::vector<std::string> logEvents() const;
  // What the stand-in taskkill was called with, one argument list per call.
  std::vector<std::vector<std::string>> taskkillCalls() const;

 private:
  test::TempDir tmp_;
  fs::path bin_;  // stand-in system tools
};

// Under Wine: waits for a message box with this title, then presses `key`.
// Returns whether the box appeared within the time limit.
bool answerBox(const std::string& title, const std::string& key, std::chrono::seconds limit);

}  // namespace kc::e2e
