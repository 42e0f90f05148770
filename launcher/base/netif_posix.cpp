/*
 * Lists the network interfaces with getifaddrs, which gives one entry per address, and merges
 * those entries into one NetInterface per name, in the order each name first appears. Only IPv4
 * and IPv6 addresses are copied, as raw bytes in network order.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "netif.h"

namespace kc {

std::vector<NetInterface> listInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs lists per address family; group the entries by interface,
  // interfaces in the order of their first entry.
  auto find = [&](const char* name) -> NetInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    // A name first seen gets an interface with no addresses, so an interface that has only
    // link-layer entries is still listed.
    return out.emplace_back(NetInterface{name, false, false, {}});
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& iface = find(a->ifa_name);
    // Flags are set again from each entry, so the last entry seen for a name decides up and
    // loopback.
    iface.up = (a->ifa_flags & IFF_UP) != 0;
    iface.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    NetAddress addr;
    // Records only that a netmask came with the entry; the mask itself is not kept.
    addr.hasPrefix = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      addr.bytes.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      addr.bytes.assign(b, b + 16);
    } else {
      continue;  // link-layer entries
    }
    iface.addrs.push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace kc
