// The streaming JSON reader (/print bodies, the probe's replies): the text
// read as it arrives, chunk by chunk, with more to come, must settle on the
// same result as the whole text read at once. "Incomplete" is the only answer
// allowed before that.
#include <cstdint>
#include <string>

#include "check.h"
#include "chunks.h"
#include "json.h"

using kc::fuzz::check;
using kc::json::ParseStatus;

namespace {

std::string show(const kc::json::FirstValue& r) {
  static const char* names[] = {"ok", "incomplete", "error"};
  std::string s = names[int(r.status)];
  if (r.status == ParseStatus::Ok) s += " at " + std::to_string(r.end) + ": " + kc::json::write(r.value);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kc::fuzz::Chunked in(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto whole = kc::json::parseFirst(in.text, true);
  const std::string wholeShown = show(whole);
  for (std::size_t cut : in.cuts()) {
    auto part = kc::json::parseFirst(in.text.substr(0, cut), false);
    if (part.status == ParseStatus::Incomplete) continue;
    std::string partShown = show(part);
    check(partShown == wholeShown,
          "read with more to come, after " + std::to_string(cut) + " bytes, it differs from the whole text", partShown,
          wholeShown);
    break;
  }
  return 0;
}
