// Runs a program with some environment variables set, and ends with its exit
// status: env_exec NAME=VALUE... -- PROGRAM ARGS...
// Wine sets ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA itself when a
// process starts from Linux, so a test reaches the product with its own
// values only through a Windows parent like this one.
#include <windows.h>

#include <string>
#include <vector>

#include "os.h"
#include "wintext.h"

int wmain(int argc, wchar_t** wargv) {
  int i = 1;
  for (; i < argc && std::wstring(wargv[i]) != L"--"; ++i) {
    std::wstring entry = wargv[i];
    auto eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) return 2;
    SetEnvironmentVariableW(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
  }
  if (i + 1 >= argc) return 2;
  kc::Child child;
  child.program = kc::narrow(wargv[i + 1]);
  for (int k = i + 2; k < argc; ++k) child.args.push_back(kc::narrow(wargv[k]));
  auto status = kc::runAndWait(child);
  return status ? *status : 127;
}
