// Stands in for taskkill.exe under Wine, which does not know /T: appends its
// arguments as a JSON array line to the file named by KC_TASKKILL_LOG, then
// ends the process named by /PID together with all its descendants.
#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

#include "json.h"
#include "os.h"
#include "standin_main.h"

static void killTree(DWORD pid) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    std::vector<DWORD> children;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
      if (e.th32ParentProcessID == pid && e.th32ProcessID != pid) children.push_back(e.th32ProcessID);
    CloseHandle(snap);
    for (DWORD c : children) killTree(c);
  }
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

int run(const std::vector<std::string>& argv) {
  const int argc = int(argv.size());
  if (auto log = kc::getEnv("KC_TASKKILL_LOG")) {
    std::string line = "[";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + kc::json::quote(argv[i]);
    kc::appendFile(*log, line + "]\n");
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "/PID") {
      DWORD pid = DWORD(std::stoul(argv[i + 1]));
      if (pid % 4 != 0) return 128;  // Windows process ids are multiples of 4
      killTree(pid);
    }
  }
  return 0;
}
