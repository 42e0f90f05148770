// Fuzzer-chosen places to cut a text, as a network read would: the input's
// first byte says how many chunk lengths follow (0 to 7), each byte one length
// (1 to 256), used in turn over and over; the rest is the text. With none, the
// text is cut after every byte (after every 64 bytes when it is long).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kc::fuzz {

struct Chunked {
  std::vector<std::size_t> lengths;
  std::string_view text;

  explicit Chunked(std::string_view in) {
    std::size_t n = in.empty() ? 0 : static_cast<unsigned char>(in[0]) & 7;
    if (in.size() < 1 + n) n = 0;
    for (std::size_t i = 0; i < n; ++i) lengths.push_back(std::size_t(static_cast<unsigned char>(in[1 + i])) + 1);
    text = in.empty() ? in : in.substr(1 + n);
    if (lengths.empty()) lengths.push_back(text.size() <= 512 ? 1 : 64);
  }

  // The ends of the successive chunks, the last one the text's end.
  std::vector<std::size_t> cuts() const {
    std::vector<std::size_t> out;
    std::size_t pos = 0, k = 0;
    while (pos < text.size()) {
      pos += lengths[k++ % lengths.size()];
      if (pos > text.size()) pos = text.size();
      out.push_back(pos);
    }
    return out;
  }
};

}  // namespace kc::fuzz
