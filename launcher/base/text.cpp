// Small text utilities shared by the readers and writers of the launcher:
// UTF-8, case folding, hex digits, percent-coding and quoting for messages.
#include "text.h"

namespace kc {

// Checks each byte against the well-formed UTF-8 ranges, so overlong forms, surrogates and values
// past U+10FFFF come back as U+FFFD with length 1. The caller must keep i below s.size(), because
// b0 is read without a bounds check. A genuine U+FFFD in the input decodes with length 3, which
// lets callers tell it apart from a bad byte.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const std::pair<char32_t, std::size_t> bad{0xFFFD, 1};
  if (b0 < 0x80) return {b0, 1};
  // cont holds when byte k exists and lies in [lo, hi]; the narrower bounds passed for the second
  // byte are how the lead-byte cases reject bad forms.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return bad;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {char32_t(b0 & 0x1F) << 6 | (byte(i + 1) & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte must be A0..BF, which rejects overlong forms; after ED it must be
    // 80..9F, which rejects the surrogates D800..DFFF.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(i + 1, lo, hi) || !cont(i + 2)) return bad;
    return {char32_t(b0 & 0x0F) << 12 | char32_t(byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be 90..BF, which rejects overlong forms; after F4 it must be
    // 80..8F, which caps the result at U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return bad;
    return {char32_t(b0 & 0x07) << 18 | char32_t(byte(i + 1) & 0x3F) << 12 | char32_t(byte(i + 2) & 0x3F) << 6 |
                (byte(i + 3) & 0x3F),
            4};
  }
  return bad;
}

// Chooses one to four bytes from the value alone, with no check on the input, so every value from
// 0x10000 up takes the four-byte form.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

namespace {

// Folds the two non-ASCII letters whose simple case folding reaches ASCII.
char32_t foldToAscii(char32_t c) {
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (c >= 'A' && c <= 'Z') return c + 32;
  return c;
}

// Simple case folding, enough for the scripts that host names are written in.
char32_t fold(char32_t c) {
  // ASCII takes the quick path, where only A-Z changes.
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c == 0x212A) return 'k';    // KELVIN SIGN
  if (c == 0x017F) return 's';    // LATIN SMALL LETTER LONG S
  if (c == 0x212B) return 0xE5;   // ANGSTROM SIGN
  if (c == 0x00B5) return 0x3BC;  // MICRO SIGN
  if (c == 0x1E9E) return 0xDF;   // LATIN CAPITAL LETTER SHARP S
  // Latin-1 capitals U+00C0..U+00DE sit 32 below their small forms; 0xD7, the multiplication sign,
  // is not a letter and is skipped.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Latin Extended-A pairs, capital first; U+0130 and U+0131 have no simple folding.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  // In these ranges the pairs are offset by one, so capitals are odd and fold to the next code
  // point (0x139 → 0x13A, 0x17D → 0x17E), while even small letters stay. In the ranges handled
  // just above, c | 1 does the same with even capitals (0x100 → 0x101).
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  // Greek capitals fold 32 up; 0x3A2 is unassigned, so it is skipped.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  // Both small sigmas fold to σ, so a word ending in ς matches the same word with σ or Σ.
  if (c == 0x3C2) return 0x3C3;                               // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // U+0400..U+040F fold 80 up, to U+0450..U+045F.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, la] = decodeUtf8(a, i);
    auto [cb, lb] = decodeUtf8(b, j);
    // Raw bytes are compared only when both sides hold an undecodable byte, so two different bad
    // bytes do not match through their shared U+FFFD.
    if (ca == 0xFFFD && la == 1 && cb == 0xFFFD && lb == 1) {
      if (a[i] != b[j]) return false;  // invalid bytes compare as bytes
    } else if (fold(ca) != fold(cb)) {
      return false;
    }
    // Each index moves by its own length, since the two sides may differ in size: "k" is one byte,
    // while KELVIN SIGN is three.
    i += la;
    j += lb;
  }
  // Both texts must be used up, so a mere prefix is not equal.
  return i == a.size() && j == b.size();
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, la] = decodeUtf8(a, i);
    auto [cb, lb] = decodeUtf8(b, j);
    // Unlike equalFold, bad bytes are not compared raw, so any two undecodable bytes match.
    if (foldToAscii(ca) != foldToAscii(cb)) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // A '%' needs two hex digits after it, so "%4" or a trailing '%' fails the whole decode.
    // Decoded bytes are not checked as UTF-8, and "%00" yields a NUL byte.
    if (i + 2 >= p.size() || hexValue(p[i + 1]) < 0 || hexValue(p[i + 2]) < 0) return std::nullopt;
    // Example: "%2f" gives 2*16 + 15 = 47, which is '/'.
    out += char(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2]));
    i += 2;
  }
  return out;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // ASCII letters and digits always stay as they are. Other bytes stay only if they are in keep,
    // so each byte of a multi-byte character is escaped alone: é (C3 A9) becomes "%C3%A9".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(char(c)) != std::string_view::npos;
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percentEncodePath(std::string_view p) { return percentEncode(p, "-._~$&+,/:;=@"); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string quoteText(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Writes v as exactly `digits` lowercase hex digits, most significant first.
  auto escape = [&](std::string& out, char kind, std::uint32_t v, int digits) {
    out += '\\';
    out += kind;
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 15];
  };
  // Letters, marks, numbers, punctuation and symbols are shown; spaces other
  // than " ", format characters, controls and private-use ones are escaped.
  auto printable = [](char32_t c) {
    // Values below 0xA0 reach here only as the C1 controls 0x80..0x9F, because ASCII is handled
    // before decodeUtf8 is called.
    if (c < 0xA0) return false;
    if (c == 0xA0 || c == 0xAD || c == 0x061C || c == 0x06DD || c == 0x070F || c == 0x1680 || c == 0x180E ||
        c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF)
      return false;
    if ((c >= 0x0600 && c <= 0x0605) || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x206F) || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE ||
        c == 0xFFFF || c >= 0xE0000)
      return false;
    return true;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled byte by byte: named escapes for the common controls, and \xNN for the other
    // controls and DEL.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            escape(out, 'x', c, 2);
          else
            out += char(c);
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s, i);
    if (cp == 0xFFFD && len == 1)
      escape(out, 'x', c, 2);  // not UTF-8
    else if (printable(cp))
      out.append(s.substr(i, len));
    else if (cp <= 0xFFFF)
      escape(out, 'u', cp, 4);
    else
      escape(out, 'U', cp, 8);
    // Moves by the decoded length, which is 1 for a bad byte.
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace kc
