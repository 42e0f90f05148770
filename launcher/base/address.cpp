// IP addresses as the launcher's rules see them.
#include "address.h"

#include <algorithm>

#include "text.h"

namespace kc {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Ipv4> parseIPv4(std::string_view s) {
  Ipv4 out{};
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) ++n;
    // The scan stops at four digits, so n == 4 marks a field that is too long. A leading zero is
    // refused, so "0" passes but "01" does not.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    if (v > 255) return std::nullopt;
    out[std::size_t(field)] = std::uint8_t(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

namespace {

// Groups of one to four hex digits, one "::" at most, an optional dotted
// IPv4 tail; a zone ("%eth0") is refused.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int filled = 0;  // bytes written
  int gap = -1;    // where "::" stood, in bytes
  // A leading "::" opens the gap at byte 0; "::" alone is all zeros.
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (!s.empty()) {
    // An IPv4 tail takes the last four bytes.
    std::size_t end = s.find(':');
    std::string_view part = s.substr(0, end);
    if (part.find('.') != std::string_view::npos) {
      // The dotted tail must be the last part and land in bytes 12 to 15, so at most twelve bytes
      // may come before it.
      if (end != std::string_view::npos || filled > 12) return std::nullopt;
      auto v4 = parseIPv4(part);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[std::size_t(filled++)] = b;
      s = {};
      break;
    }
    // filled > 14 leaves no room for another two-byte group.
    if (part.empty() || part.size() > 4 || filled > 14) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + unsigned(h);
    }
    out[std::size_t(filled++)] = std::uint8_t(v >> 8);
    out[std::size_t(filled++)] = std::uint8_t(v);
    s.remove_prefix(part.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // ':'
    // A second ':' right after the separator marks the gap at the bytes filled so far; a second
    // gap is refused.
    if (!s.empty() && s.front() == ':') {
      if (gap >= 0) return std::nullopt;
      gap = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single ':'
    }
  }
  if (gap < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
  // Move what followed the gap to the end.
  int tail = filled - gap;
  // Copying from the end keeps overlapping bytes intact. For "1::2", filled is 4, gap 2 and tail
  // 2, so bytes 2-3 move to 14-15 and bytes 2-13 become zero.
  for (int i = 0; i < tail; ++i) out[std::size_t(15 - i)] = out[std::size_t(filled - 1 - i)];
  for (int i = gap; i < 16 - tail; ++i) out[std::size_t(i)] = 0;
  return out;
}

}  // namespace

std::optional<Ipv4> IPAddress::ipv4() const {
  // Only the ::ffff:0:0/96 prefix is checked, not the v4 flag, so dotted and IPv4-mapped IPv6 text
  // give the same result.
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < 12; ++i)
    if (bytes[std::size_t(i)] != mapped[i]) return std::nullopt;
  return Ipv4{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::optional<IPAddress> parseIP(std::string_view s) {
  IPAddress a;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(s);
    if (!v4) return std::nullopt;
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xFF;
    for (int i = 0; i < 4; ++i) a.bytes[std::size_t(12 + i)] = (*v4)[std::size_t(i)];
    return a;
  }
  auto v6 = parseIPv6(s);
  if (!v6) return std::nullopt;
  a.bytes = *v6;
  return a;
}

std::optional<IPAddress> addressFromBytes(const std::vector<std::uint8_t>& bytes) {
  IPAddress a;
  // Four bytes are mapped as parseIP maps dotted text; sizes other than 4 or 16 are refused.
  if (bytes.size() == 4) {
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xFF;
    std::copy(bytes.begin(), bytes.end(), a.bytes.begin() + 12);
    return a;
  }
  if (bytes.size() != 16) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  return a;
}

bool inLoopbackRange(const Ipv4& a) { return a[0] == 127; }

bool inPrivateRange(const Ipv4& a) {
  // Masking the second byte with 0xF0 matches 16 through 31.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool isIPv6Loopback(const IPAddress& a) {
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == loopback;
}

// Masking with 0xFE keeps the top seven bits, so a first byte of 0xFC or 0xFD matches.
bool inUniqueLocalRange(const IPAddress& a) { return (a.bytes[0] & 0xFE) == 0xFC; }

}  // namespace kc
