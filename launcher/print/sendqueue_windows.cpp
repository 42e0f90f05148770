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
  DWORD version = 0, bytes = 0;
  TCP_INFO_v0 info{};
  if (::WSAIoctl(SOCKET(socket), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &bytes, nullptr,
                 nullptr) != 0 ||
      bytes < sizeof info)
    return std::nullopt;
  return unacknowledgedOf({info.BytesOut, info.BytesRetrans, info.BytesInFlight}, written);
}

}  // namespace kc
