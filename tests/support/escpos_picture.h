// What an ESC/POS printer makes of the bytes it printed, as a picture: text
// in a fixed-width font (12 x 24 dots, font A) in the selected code page,
// raster images (GS v 0) dot for dot, QR codes (GS ( k) drawn, barcodes (GS
// k) as a labelled box, cuts as a dashed line, the drawer as a note. A
// command it does not draw is shown as a marker, never dropped silently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kc::test {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> ink;   // width * height, 1 where the paper is black
  std::vector<std::string> notes;  // each marker drawn: "cut", "drawer", "unknown ESC 0x07", ...
  bool at(int x, int y) const { return ink[std::size_t(y) * std::size_t(width) + std::size_t(x)] != 0; }
};

// At most this many rows are drawn; past them a marker says the rest is left out.
constexpr int maxPictureRows = 40000;

Picture drawPrinted(std::string_view bytes, int dots = 576);

// The picture as a 1-bit greyscale PNG file's bytes.
std::string pngOf(const Picture& p);

}  // namespace kc::test
