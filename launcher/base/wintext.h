// UTF-8 <-> UTF-16 at the Win32 boundary, and the system's error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kc {

// UTF-16 form of a UTF-8 text; nothing when the text holds a NUL character.
std::optional<std::wstring> widen(std::string_view s);
// As widen, with NUL characters dropped (for paths and command lines).
std::wstring widenLossy(std::string_view s);
std::string narrow(std::wstring_view w);
// The system's message text for a last-error code, or "winapi error #N".
std::string systemMessage(unsigned long code);

}  // namespace kc
