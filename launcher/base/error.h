// Errors are values: a function that can fail returns an Error, and no
// exception leaves a module.
#pragma once

#include <optional>
#include <string>

namespace kc {

// Nothing on success, else one message text for the user. Functions that
// return one are [[nodiscard]]: a caller that means to ignore a failure says
// so with a (void) cast.
using Error = std::optional<std::string>;

}  // namespace kc
