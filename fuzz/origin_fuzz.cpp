// The origin check and base64 on their own. The input is an origin, a NUL
// byte and settings entries separated by LF; the whole input is also tried as
// base64.
//
// Origins: listing can only add (an origin accepted with no list stays
// accepted with any list), an origin listed with trailing slashes and in
// other letter case is accepted, the empty origin never is.
// Base64: what decodes encodes back to the same bytes' canonical text, and
// every byte string encoded decodes back to itself.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "helper.h"

using kc::fuzz::check;

namespace {

std::string encode(std::string_view bytes) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v =
        unsigned(std::uint8_t(bytes[i])) << 16 | unsigned(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned v = unsigned(std::uint8_t(bytes[i])) << 16 | (rest == 2 ? unsigned(std::uint8_t(bytes[i + 1])) << 8 : 0);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void origins(std::string_view in) {
  std::size_t nul = in.find('\0');
  std::string_view origin = in.substr(0, nul);
  std::vector<std::string> allowed;
  if (nul != std::string_view::npos) {
    std::string_view list = in.substr(nul + 1);
    for (std::size_t start = 0;;) {
      std::size_t lf = list.find('\n', start);
      allowed.emplace_back(list.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
  }
  const bool byItself = kc::originOK(origin, {});
  const bool withList = kc::originOK(origin, allowed);
  check(!origin.empty() || !withList, "the empty origin is accepted");
  check(!byItself || withList, "a settings list refuses an origin that is accepted without one", origin);
  if (!origin.empty() && origin.back() != '/') {
    std::string entry(origin);
    std::transform(entry.begin(), entry.end(), entry.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    entry += "//";
    check(kc::originOK(origin, {entry}), "an origin listed in capitals with trailing slashes is refused", origin,
          entry);
  }
}

void base64(std::string_view in) {
  auto bytes = kc::decodeBase64(in);
  if (bytes) {
    auto again = kc::decodeBase64(encode(*bytes));
    check(again && *again == *bytes, "decoded bytes, encoded again, decode otherwise", in);
    std::size_t letters = std::count_if(in.begin(), in.end(), [](char c) { return c != '\r' && c != '\n'; });
    check(letters % 4 == 0 && bytes->size() == letters / 4 * 3 - std::size_t(std::count(in.begin(), in.end(), '=')),
          "decoded length does not fit the text", in);
  }
  auto back = kc::decodeBase64(encode(in));
  check(back && *back == in, "encoded bytes do not decode back", in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  origins(in);
  base64(in);
  return 0;
}
