#include "sendqueue.h"

// SIO_TCP_INFO is declared for Windows 10 1703 on: asked on older systems,
// it fails, and the queue is not known there.
#include <sdkddkver.h>
#undef NTDDI_VERSION
#define NTDDI_VERSION NTDDI_WIN10_RS2

#include <winsock2.h>

#include <mstcpip.h>

namespace kc {

std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket, std::uint64_t written) {
  // TCP_INFO_v0 counts what TCP sent (BytesOut, retransmissions included)
  // and what of it waits for an acknowledgement (BytesInFlight): the rest of
  // what was written still waits in the socket's buffer. A retransmission
  // can make BytesOut overtake what was written, but then it is in flight.
  DWORD version = 0, bytes = 0;
  TCP_INFO_v0 info{};
  if (::WSAIoctl(SOCKET(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &bytes, nullptr,
                 nullptr) != 0 ||
      bytes < sizeof info)
    return std::nullopt;
  const std::uint64_t unsent = written > info.BytesOut ? written - info.BytesOut : 0;
  return unsent + info.BytesInFlight;
}

}  // namespace kc
