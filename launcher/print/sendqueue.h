// What of a TCP connection's sent bytes the other end has not acknowledged
// yet: a write call returns once the bytes are in the system's buffers, and
// only the acknowledgements say that they reached the printer.
#pragma once

#include <cstdint>
#include <optional>

namespace kc {

// The bytes written to the connected TCP socket `socket` (a native handle)
// that the peer has not acknowledged, `written` being all that was written
// to it; none when the system cannot tell (Windows before 10 1703, Wine).
std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket, std::uint64_t written);

}  // namespace kc
