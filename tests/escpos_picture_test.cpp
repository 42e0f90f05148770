// The ESC/POS stand-in's picture: what a printer makes of the bytes.
#include "support/escpos_picture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kc::test {
namespace {

struct Box {
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
  bool empty() const { return right < 0; }
};

Box inkIn(const Picture& p, int y0 = 0, int y1 = -1) {
  Box b;
  if (y1 < 0) y1 = p.height;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.at(x, y))
        b.left = std::min(b.left, x), b.right = std::max(b.right, x), b.top = std::min(b.top, y),
        b.bottom = std::max(b.bottom, y);
  return b;
}

TEST(EscposPicture, TextInCellsOfTwelveDotsAligned) {
  struct Case {
    const char* name;
    std::string bytes;
    int left, right;  // where the ink may be
  };
  const Case cases[] = {
      {"left", "\x1b@HELLO\n", 0, 5 * 12},
      {"centred",
       "\x1b@\x1b"
       "a\x01HELLO\n",
       288 - 30, 288 + 30},
      {"right",
       "\x1b@\x1b"
       "a\x02HELLO\n",
       576 - 60, 576},
      {"double width", "\x1b@\x1d!\x10HELLO\n", 0, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p = drawPrinted(c.bytes);
    EXPECT_EQ(p.width, 576);
    Box b = inkIn(p);
    ASSERT_FALSE(b.empty());
    EXPECT_GE(b.left, c.left);
    EXPECT_LE(b.right, c.right);
    EXPECT_GT(b.right - b.left, (c.right - c.left) / 2);
    EXPECT_TRUE(p.notes.empty());
  }
  // Double height: a line twice as tall.
  EXPECT_EQ(drawPrinted("\x1d!\x01X\n").height, 2 * drawPrinted("X\n").height - 6);
}

TEST(EscposPicture, CodePageBytesAreTheirCharacters) {
  // 0x82 is é in cp858 (ESC t 19) and a quotation mark in cp1252 (16).
  Picture e = drawPrinted("\x1bt\x13\x82\n"), q = drawPrinted("\x1bt\x10\x82\n"),
          a = drawPrinted(
              "\x1bt\x13"
              "e\n");
  EXPECT_NE(e.ink, q.ink);
  EXPECT_NE(e.ink, a.ink);
  EXPECT_FALSE(inkIn(e).empty());
}

TEST(EscposPicture, RasterImagesDotForDot) {
  // GS v 0, 2 bytes wide, 3 rows: dots 0 and 9, 23, 8 + 16.
  Picture p = drawPrinted(std::string("\x1dv0\x00\x02\x00\x03\x00\x80\x40\x01\x00\x00\x80", 14), 16);
  ASSERT_EQ(p.height, 3);
  std::vector<std::pair<int, int>> got;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.at(x, y)) got.push_back({x, y});
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {9, 0}, {7, 1}, {8, 2}}));
}

TEST(EscposPicture, CutsDrawersQrCodesAndUnknownCommandsAreShown) {
  const std::string qr = std::string("\x1d(k\x04\x00\x31\x41\x32\x00", 9) +
                         std::string("\x1d(k\x03\x00\x31\x43\x04", 8) +
                         std::string(
                             "\x1d(k\x05\x00\x31\x50\x30"
                             "AB",
                             10) +
                         std::string("\x1d(k\x03\x00\x31\x51\x30", 8);
  Picture p = drawPrinted(
      "A\n\x1b"
      "a\x01" +
      qr + std::string("\x1bp\x00\x19\xfa", 5) + std::string("\x1dVB\x00", 4) +
      "\x1b\x07"
      "B\n");
  EXPECT_EQ(p.notes, (std::vector<std::string>{"QR AB", "drawer", "cut", "unknown ESC 0x07"}));
  // The QR code: 21 modules and the quiet zone, 4 dots each, centred.
  Box code = inkIn(p, 30, 30 + 29 * 4);
  EXPECT_EQ(code.right - code.left + 1, 21 * 4);
  EXPECT_EQ(code.left, (576 - 29 * 4) / 2 + 16);
}

TEST(EscposPicture, PngHeaderAndSize) {
  std::string png = pngOf(drawPrinted("HELLO\n"));
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string("\x00\x00\x02\x40\x00\x00\x00\x1e", 8));  // 576 x 30
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST(EscposPicture, CommandsCutShortOrOversizedAreDrawnWithinThePicture) {
  const std::string cases[] = {
      std::string("\x1dv0\x00\xff\xff\xff\xff\x01\x02", 10),  // an image far larger than its data
      std::string("\x1dv0\x00\x02\x00\xff\xff", 8) +
          "\x1dk\x49\x05"
          "AB",                                      // a roll full, then a barcode
      std::string("\x1d(k\xff\xff\x31\x50\x30", 8),  // QR data cut short
      std::string("\x1d(k\x03\x00\x31\x43\xff", 8) + std::string("\x1d(k\x03\x00\x31\x51\x30", 8),  // huge modules
      std::string("\x1d(k\x03\x00\x31\x51\x30", 8),  // print with nothing stored
      std::string("\x1dk\x49\xff", 4),
      std::string("\x1dk\x02"
                  "123",
                  6),
      "\x1b",
      "\x1d",
      "\x1b!",
      "\x1dV",
      std::string("\x1dh\xff", 3) + std::string(300, '\x1d') + "k\x49\x01Z",
  };
  for (const auto& c : cases) {
    Picture p = drawPrinted(c);
    EXPECT_EQ(std::size_t(p.width) * std::size_t(p.height), p.ink.size());
    EXPECT_LE(p.height, maxPictureRows);
    pngOf(p);
  }
}

// A character wider than the paper, centred or right-aligned, is cut at the
// paper's edges: no dot of it lands on another row.
TEST(EscposPicture, ACharacterWiderThanThePaperStaysOnItsRows) {
  for (const char* align : {"\x1b"
                            "a\x01",
                            "\x1b"
                            "a\x02"}) {
    // Above the line a blank line; the character is an underlined space 24 dots wide on 16.
    Picture p = drawPrinted(std::string("\n") + align + "\x1b-\x01\x1d!\x11 \n", 16);
    const Box ink = inkIn(p);
    ASSERT_FALSE(ink.empty());
    EXPECT_EQ(ink.right - ink.left + 1, 16) << align;
    for (int y = ink.top; y <= ink.bottom; ++y)
      for (int x = 0; x < 16; ++x) EXPECT_TRUE(p.at(x, y)) << align << ": a gap in the underline at " << x << "," << y;
  }
}

TEST(EscposPicture, AQrCodeWiderThanThePaperIsAMarker) {
  Picture p = drawPrinted(std::string("\x1d(k\x03\x00\x31\x43\x20", 8) + std::string("\x1d(k\x04\x00\x31\x50\x30Z", 9) +
                          std::string("\x1d(k\x03\x00\x31\x51\x30", 8));
  EXPECT_EQ(p.notes, (std::vector<std::string>{"QR code wider than the paper"}));
  EXPECT_FALSE(inkIn(p).empty());
}

TEST(EscposPicture, APictureStaysBounded) {
  Picture p = drawPrinted(std::string(100000, '\n'));
  EXPECT_LE(p.height, maxPictureRows);
  EXPECT_EQ(p.notes.back(), "the rest is left out");
}

}  // namespace
}  // namespace kc::test
