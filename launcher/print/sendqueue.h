// What of a TCP connection's sent bytes the other end has not acknowledged
// yet: a write call returns once the bytes are in the system's buffers, and
// only the acknowledgements say that they reached the printer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kc {

// The bytes written to the connected TCP socket `socket` (a native handle)
// that the peer has not acknowledged, `written` being all that was written
// to it; none when the system cannot tell (Windows before 10 1703, Wine).
std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket, std::uint64_t written);

// What Windows counts of a connection (TCP_INFO_v0): the data bytes sent,
// retransmissions included as for every TCP statistic of its kind; those of
// them that were retransmissions; and those sent and not yet acknowledged.
struct TcpSentCounts {
  std::uint64_t bytesOut = 0;
  std::uint64_t bytesRetransmitted = 0;
  std::uint64_t bytesInFlight = 0;
};

// The bytes of `written` not acknowledged by those counts: what TCP has not
// sent once yet, and what it sent and waits to have acknowledged.
inline std::uint64_t unacknowledgedOf(const TcpSentCounts& c, std::uint64_t written) {
  const std::uint64_t once = c.bytesOut - std::min(c.bytesRetransmitted, c.bytesOut);
  return (written > once ? written - once : 0) + c.bytesInFlight;
}

}  // namespace kc
