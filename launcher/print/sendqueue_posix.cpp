#include "sendqueue.h"

#include <sys/ioctl.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace kc {

std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket, std::uint64_t) {
#ifdef SIOCOUTQ
  // Sent and not yet acknowledged, plus not yet sent.
  int n = 0;
  if (::ioctl(int(socket), SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return std::uint64_t(n);
#else
  (void)socket;
  return std::nullopt;
#endif
}

}  // namespace kc
