// The probe's reply check for the main computer. The input is a /ping reply
// body in the chunked form of chunks.h. Read as the probe reads it, chunk by
// chunk and stopping once the first JSON value is settled, the body must be
// judged as the whole body is; and a reply that is accepted stays accepted
// whatever follows its first value.
#include <cstdint>
#include <string>

#include "check.h"
#include "chunks.h"
#include "discovery.h"

using kc::fuzz::check;

namespace {

std::string show(const kc::PingResult& r) { return r.ok ? "found \"" + r.name + "\"" : "not found"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kc::fuzz::Chunked in(std::string_view(reinterpret_cast<const char*>(data), size));
  const kc::PingResult whole = kc::checkPingReply(200, in.text);

  std::string_view read;
  if (!kc::pingBodyDone(200, read)) {
    for (std::size_t cut : in.cuts()) {
      read = in.text.substr(0, cut);
      if (kc::pingBodyDone(200, read)) break;
    }
  }
  const kc::PingResult streamed = kc::checkPingReply(200, read);
  check(streamed.ok == whole.ok && streamed.name == whole.name,
        "the reply read as it arrives is judged otherwise than the whole reply (after " + std::to_string(read.size()) +
            " bytes)",
        show(streamed), show(whole));

  if (whole.ok) {
    auto longer = kc::checkPingReply(200, std::string(in.text) + "\xFF{\"app\":1");
    check(longer.ok && longer.name == whole.name, "text after an accepted reply changes the judgement");
  }
  check(!kc::checkPingReply(404, in.text).ok, "a reply with another status than 200 is accepted");
  return 0;
}
