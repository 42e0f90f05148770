// Which build this is: the product version that the build keeps in one place
// (the CMake project version, which also fills the executable's version
// resource), and how two builds compare.
#pragma once

#include <string_view>

namespace kc {

// The product version of this build, "MAJOR.MINOR.PATCH".
const char* productBuild();

// Compares dotted versions number by number (1.10.0 is newer than 1.9.0; a
// missing part counts as 0): below 0 when `a` is older than `b`, 0 when they
// are equal, above 0 when newer. An empty version, or one that is not
// numbers and dots, is older than any other and equal to another such one.
int compareBuilds(std::string_view a, std::string_view b);

}  // namespace kc
