/*
 * Loads the library at most once and looks its functions up; a successful handle is stored and
 * later read without the lock, while the mutex makes racing first calls open the library only
 * once.
 */
#include "dynlib.h"

namespace kc {

void* DynamicLibrary::handle(LoadFailure& failure) {
  void* h = handle_.load(std::memory_order_acquire);
  if (h) return h;
  std::lock_guard<std::mutex> lock(mutex_);
  h = handle_.load(std::memory_order_relaxed);
  if (!h) {
    h = openLibrary(fileName_, failure);
    // Only a success is stored, so a failed open is tried again on the next call.
    if (h) handle_.store(h, std::memory_order_release);
  }
  return h;
}

void* DynamicLibrary::function(const char* name, LoadFailure& failure) {
  void* h = handle(failure);
  return h ? findFunction(h, fileName_, name, failure) : nullptr;
}

}  // namespace kc
