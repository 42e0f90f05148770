// SHA-256 (FIPS 180-4): the checksum of kept files and the fingerprint by
// which two copies of the same bytes are known as such.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kc {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  std::array<std::uint8_t, 32> finish();

 private:
  void block(const std::uint8_t* p);
  std::uint32_t h_[8];
  std::uint8_t buf_[64];
  std::size_t have_ = 0;
  std::uint64_t total_ = 0;
};

// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace kc
