/*
 * Binds the two loader calls to LoadLibraryExA and GetProcAddress, recording GetLastError's code
 * and a message with each failure.
 */
#include <windows.h>

#include "dynlib.h"
#include "wintext.h"

namespace kc {

void* openLibrary(const char* fileName, LoadFailure& failure) {
  // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to System32, so neither the application
  // directory nor PATH is searched.
  HMODULE h = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) {
    // The error code is read straight after the failing call, before any other call can overwrite
    // the thread's last error.
    failure.code = GetLastError();
    failure.text = std::string(fileName) + ": " + systemMessage(failure.code);
  }
  return reinterpret_cast<void*>(h);
}

void* findFunction(void* library, const char* fileName, const char* name, LoadFailure& failure) {
  FARPROC p = GetProcAddress(static_cast<HMODULE>(library), name);
  if (!p) {
    failure.code = GetLastError();
    failure.text = std::string(name) + " not found in " + fileName;
  }
  return reinterpret_cast<void*>(p);
}

}  // namespace kc
