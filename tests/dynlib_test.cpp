#include "dynlib.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kc {
namespace {

#ifdef _WIN32
constexpr const char* systemLibrary = "kernel32.dll";
constexpr const char* knownFunction = "GetTickCount64";
#else
constexpr const char* systemLibrary = "libc.so.6";
constexpr const char* knownFunction = "strlen";
#endif

// A library or function that is not there is a failure value, never a crash,
// and says which; a later call may still find what exists.
TEST(DynamicLibrary, MissingLibraryOrFunctionIsAFailureValue) {
  DynamicLibrary missing("kc-no-such-library.dll");
  LoadFailure noLibrary;
  EXPECT_EQ(missing.function(knownFunction, noLibrary), nullptr);
  EXPECT_FALSE(noLibrary.text.empty());

  DynamicLibrary system(systemLibrary);
  LoadFailure noFunction;
  EXPECT_EQ(system.function("kcNoSuchFunction", noFunction), nullptr);
  EXPECT_NE(noFunction.text.find("kcNoSuchFunction"), std::string::npos) << noFunction.text;

  LoadFailure none;
  LibraryFunction<int (*)()> known(system, knownFunction);
  EXPECT_NE(known.get(none), nullptr);
  EXPECT_EQ(known.get(none), known.get(none));
  EXPECT_TRUE(none.text.empty());
#ifdef _WIN32
  // The spooler's forwarders hand these codes on as the last error.
  EXPECT_EQ(noLibrary.code, static_cast<unsigned long>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(noFunction.code, static_cast<unsigned long>(ERROR_PROC_NOT_FOUND));
#endif
}

}  // namespace
}  // namespace kc
