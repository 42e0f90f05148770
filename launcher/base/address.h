// IP addresses: parsing literal addresses (host names are never resolved)
// and the named ranges that the launcher's rules are made of. Each rule
// combines the ranges it needs: a page's origin may be any local address, the
// LAN scan covers private IPv4 networks, network printing reaches private
// and loopback IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kc {

using Ipv4 = std::array<std::uint8_t, 4>;

struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
  bool v4 = false;                       // written as dotted decimal
  // The IPv4 address of a plain or IPv4-mapped address.
  std::optional<Ipv4> ipv4() const;
};

// Dotted decimal: four fields 0-255 without leading zeros, nothing else.
std::optional<Ipv4> parseIPv4(std::string_view s);

// Dotted decimal IPv4, or IPv6 (groups of one to four hex digits, one "::" at
// most, an optional dotted IPv4 tail, no zone).
std::optional<IPAddress> parseIP(std::string_view s);

// An address as the system lists it: 4 bytes (IPv4) or 16 (IPv6).
std::optional<IPAddress> addressFromBytes(const std::vector<std::uint8_t>& bytes);

// 127.0.0.0/8
bool inLoopbackRange(const Ipv4& a);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 (RFC 1918)
bool inPrivateRange(const Ipv4& a);
// ::1
bool isIPv6Loopback(const IPAddress& a);
// fc00::/7 (RFC 4193)
bool inUniqueLocalRange(const IPAddress& a);

}  // namespace kc
