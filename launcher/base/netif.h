// The computer's network interfaces and their addresses, as the system lists
// them: getifaddrs on POSIX, GetAdaptersAddresses on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kc {

struct NetAddress {
  std::vector<std::uint8_t> bytes;  // 4 (IPv4) or 16 (IPv6) bytes
  bool hasPrefix = false;           // an address of one of the interface's networks
};

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<NetAddress> addrs;  // in the listed order
};

// The interfaces in the listed order; empty when listing fails.
std::vector<NetInterface> listInterfaces();

}  // namespace kc
