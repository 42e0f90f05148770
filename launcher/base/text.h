// Small text utilities: UTF-8, case folding, hex digits, percent-coding, and
// texts quoted or escaped for messages and HTML. Texts are UTF-8 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kc {

// The code point at `s[i]` and its length in bytes; an invalid or cut
// sequence yields U+FFFD with length 1.
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s, std::size_t i);
void appendUtf8(std::string& out, char32_t c);

// Equal under Unicode simple case folding, as far as the scripts that host
// names are written in need it; bytes that are not UTF-8 compare as bytes.
bool equalFold(std::string_view a, std::string_view b);

// Equal with ASCII letters folded, and the two non-ASCII letters whose simple
// folding reaches ASCII (KELVIN SIGN, LONG S); bytes that are not UTF-8 all
// compare as U+FFFD.
bool equalAsciiFold(std::string_view a, std::string_view b);

// 0-15 for a hex digit of either case, -1 for anything else.
int hexValue(char c);

// "%XX" escapes decoded; nothing for a broken escape.
std::optional<std::string> percentDecode(std::string_view p);
// Every byte but ASCII letters, digits and those in `keep` as "%XX" (upper case).
std::string percentEncode(std::string_view s, std::string_view keep);
// A URL path: letters, digits and "-._~$&+,/:;=@" stay.
std::string percentEncodePath(std::string_view p);

// & < > " ' as HTML character references.
std::string htmlEscape(std::string_view s);

// A text in double quotes for messages: printable characters as they are,
// quotes, backslashes, controls, format and private-use characters, and
// bytes that are not UTF-8 escaped ("\n", "\x01", "\u200b", "\U000e0001").
std::string quoteText(std::string_view s);

}  // namespace kc
