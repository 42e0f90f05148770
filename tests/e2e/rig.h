// The end-to-end rig: runs the real executable in a temporary install folder,
// natively or under Wine, from a Linux test process. Wine runs need the
// environment of tools/wine-env.sh (prefix, wineserver, Xvfb display).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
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
  int status = -1;     // exit status, -1 when it had to be killed at the time limit
  std::string output;  // what the process (and Wine) wrote to stdout and stderr
};

// Runs a program to its end, with extra "NAME=value" environment entries.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                     std::chrono::seconds limit);

// An install folder with the product in it.
class Install {
 public:
  explicit Install(std::string_view hint = "kelmor install");
  // Ends every process still running from the install folder (servers and
  // helpers that the product left behind, as it does by design).
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;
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
  // The product's file name in the install folder (KelmorCloud(.exe) at first).
  void renameProduct(const std::string& name);
  fs::path productPath() const { return dir() / exeName_; }
  // A variable that Windows itself sets per user (LOCALAPPDATA and the like):
  // natively an ordinary variable; under Wine set through env_exec. A path
  // is handed over in the target's own form; nullopt gives the empty value.
  void setUserEnv(const std::string& name, std::optional<fs::path> value);
  // Runs another program the same way as the product.
  RunResult runProgramAt(const fs::path& program, const std::vector<std::string>& args,
                         std::vector<std::string> extraEnv = {},
                         std::chrono::seconds limit = std::chrono::seconds(90)) const;
  // How many processes run from this install folder with `arg` on their command line.
  int processesWith(const std::string& arg) const;

  // The launcher log's lines without their timestamps.
  std::vector<std::string> logEvents() const;
  // What the stand-in taskkill was called with, one argument list per call.
  std::vector<std::vector<std::string>> taskkillCalls() const;

  // Browser places of this install's own, so that no run ever finds a real
  // browser. Natively every run has a folder first on PATH with the browser
  // stand-in as "microsoft-edge", and LOCALAPPDATA of its own. Under Wine,
  // which sets ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA itself, runs
  // after useStandInBrowser() go through env_exec to get them, with the
  // stand-in as the first candidate, msedge.exe under ProgramFiles(x86).
  void useStandInBrowser();
  // The window profile folder that the product uses in these runs.
  std::string windowProfile() const;
  fs::path windowProfilePath() const { return browserRoot_ / "Local App Data" / "KelmorCloud" / "window"; }
  // The browser stand-in's path as the product names it, and the argv it
  // recorded (nothing when it did not run within the limit).
  std::string browserPath() const;
  std::optional<std::vector<std::string>> browserArgs(std::chrono::seconds limit) const;

 private:
  test::TempDir tmp_;
  fs::path bin_;  // stand-in system tools
  fs::path browserRoot_;
  fs::path exeName_;
  std::vector<std::pair<std::string, std::optional<fs::path>>> userEnv_;
  fs::path browserFile() const;
};

// Polls `cond` until it holds or the limit has passed; its last answer.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// Kills every process whose command line mentions `needle`; returns how many.
int killProcessesMentioning(const std::string& needle);

// Under Wine: waits for a message box with this title, then answers it with
// `key` ("Return" or "Escape") as a user's key would, sent to that box alone.
// Returns whether the box appeared within the time limit and went after the key.
bool answerBox(const std::string& title, const std::string& key, std::chrono::seconds limit);

// Under Wine: the X window of a message box with this title, once it shows
// (empty when it did not within the limit).
std::string waitForBox(const std::string& title, std::chrono::milliseconds limit);

// Lists the processes whose command line mentions every one of `needles`.
std::vector<int> processesMentioning(const std::vector<std::string>& needles);

}  // namespace kc::e2e
