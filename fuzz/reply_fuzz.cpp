// What a network printer sends back on a confirmed print. The input's first
// byte says what was asked before the bytes came: bit 0 the slip itself asks
// the printer things, bit 1 the completion request went out, bits 2-4 the
// status request open (0: none, 1-4: DLE EOT n), bit 5 the printer has
// acknowledged the whole slip, bit 6 it answered a process id before; the
// rest is a reply in the chunked form of chunks.h. Read chunk by chunk, the
// reply must be judged as the whole reply is; and "printed" comes only with
// our own process id in the bytes, or with a GS r answer on a clean stream
// after a handed-over slip that asks nothing, from a printer not known to
// answer process ids.
#include <cstdint>
#include <string>

#include "check.h"
#include "chunks.h"
#include "escpos.h"

using kc::escpos::ReplyReader;
using kc::fuzz::check;

namespace {

const kc::escpos::ProcessId ours{'1', '2', '3', '5'};

std::string show(const ReplyReader& r) {
  std::string s = "answers";
  for (const auto& a : r.answers()) s += a ? " " + std::to_string(*a) : std::string(" -");
  s += r.statusPending() ? ", pending" : "";
  s += r.roundDoubtful() ? ", doubtful" : "";
  s += r.anyAnswer() ? ", answered" : "";
  s += r.completed() ? ", completed" : "";
  s += r.paperSensors() ? ", paper " + std::to_string(*r.paperSensors()) : std::string();
  s += r.noise() ? ", noise" : "";
  return s;
}

ReplyReader asked(std::uint8_t setup) {
  ReplyReader r;
  r.newRound();
  if (setup & 2) r.askedCompletion(ours, (setup & 1) != 0, (setup & 64) != 0);
  if (setup & 32) r.handedOver();
  int n = (setup >> 2) & 7;
  if (n >= 1 && n <= 4) r.askedStatus(n);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  kc::fuzz::Chunked in(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  ReplyReader whole = asked(setup);
  whole.take(in.text);
  ReplyReader parts = asked(setup);
  std::size_t from = 0;
  for (std::size_t cut : in.cuts()) {
    parts.take(in.text.substr(from, cut - from));
    from = cut;
  }
  check(show(parts) == show(whole), "read in chunks, the reply is judged otherwise than whole", show(parts),
        show(whole));

  // Byte by byte: the byte that completes it ends our own id, or is a GS r
  // answer on a stream clean up to it, after a handed-over slip that asks
  // nothing, from a printer not known to answer process ids.
  ReplyReader step = asked(setup);
  const std::string ourReply = "\x37\x22" + std::string(ours.data(), ours.size()) + std::string(1, '\0');
  for (std::size_t i = 0; i < in.text.size() && !step.completed(); ++i) {
    const bool cleanBefore = !step.noise();
    step.take(in.text.substr(i, 1));
    if (!step.completed()) continue;
    const bool ourId = i + 1 >= ourReply.size() && in.text.substr(i + 1 - ourReply.size(), ourReply.size()) == ourReply;
    const bool paperAnswer = (std::uint8_t(in.text[i]) & 0x90) == 0 && step.paperSensors() == std::uint8_t(in.text[i]);
    check((setup & 2) != 0, "completed without a completion request", show(step));
    check(ourId || (paperAnswer && cleanBefore && (setup & 1) == 0 && (setup & 32) != 0 && (setup & 64) == 0),
          "completed without our process id or a GS r answer on a clean stream", show(step));
  }
  check(step.completed() == whole.completed(), "byte by byte, completed otherwise than whole", show(step), show(whole));
  return 0;
}
