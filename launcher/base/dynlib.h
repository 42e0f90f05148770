// System libraries bound at run time: a library is loaded on first use and
// each of its functions looked up on its own first call; both are kept for
// the life of the process. A failed load or lookup is tried again next time.
//
// On Windows the library comes from System32 only: a DLL of the same name
// beside the executable (a Downloads folder) is never loaded. Elsewhere the
// dynamic linker finds it by its soname.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace kc {

struct LoadFailure {
  unsigned long code = 0;  // the system's error code on Windows; 0 elsewhere
  std::string text;        // what failed, in words
};

class DynamicLibrary {
 public:
  explicit DynamicLibrary(const char* fileName) : fileName_(fileName) {}
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of the named function, or null with `failure` set.
  void* function(const char* name, LoadFailure& failure);

 private:
  void* handle(LoadFailure& failure);

  const char* fileName_;
  std::mutex mutex_;
  std::atomic<void*> handle_{nullptr};
};

// One function of a library, with its type, looked up on its first call.
template <class Fn>
class LibraryFunction {
 public:
  LibraryFunction(DynamicLibrary& library, const char* name) : library_(library), name_(name) {}

  // The function, or null with `failure` set.
  Fn get(LoadFailure& failure) {
    void* p = address_.load(std::memory_order_acquire);
    if (!p) {
      p = library_.function(name_, failure);
      if (!p) return nullptr;
      address_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
  }

 private:
  DynamicLibrary& library_;
  const char* name_;
  std::atomic<void*> address_{nullptr};
};

// The two calls of the system's loader behind them (dynlib_windows.cpp,
// dynlib_posix.cpp).
void* openLibrary(const char* fileName, LoadFailure& failure);
void* findFunction(void* library, const char* fileName, const char* name, LoadFailure& failure);

}  // namespace kc
