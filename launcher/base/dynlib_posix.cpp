/*
 * Binds the two loader calls to dlopen and dlsym; a failure fills failure.text and leaves
 * failure.code as it was.
 */
#include <dlfcn.h>

#include "dynlib.h"

namespace kc {

void* openLibrary(const char* fileName, LoadFailure& failure) {
  // RTLD_NOW resolves every symbol while loading, so a missing dependency fails here rather than
  // at a later call into the library.
  void* h = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    failure.text = e ? e : std::string(fileName) + " could not be loaded";
  }
  return h;
}

void* findFunction(void* library, const char* fileName, const char* name, LoadFailure& failure) {
  void* p = dlsym(library, name);
  if (!p) failure.text = std::string(name) + " not found in " + fileName;
  return p;
}

}  // namespace kc
