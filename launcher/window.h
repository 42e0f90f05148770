// The app window: the application in an Edge or Chrome app window.
#pragma once

#include <string>

namespace kc {

// Opens the address in an app window on the launcher's own browser profile,
// or in the default browser when neither Edge nor Chrome can be started.
void openWindow(const std::string& address);

}  // namespace kc
