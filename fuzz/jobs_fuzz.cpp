// The reader of the print jobs' record files. The input is tried as a whole
// file and, so that mutations reach past the checksum, as the body of a file
// whose header carries its right checksum. A record that is read must write
// back to a file that reads as the same record, and a record that the
// checksum does not cover must never be read.
#include <cstdint>
#include <string>

#include "check.h"
#include "digest.h"
#include "job_store.h"

using kc::fuzz::check;

namespace {

void roundTrip(const kc::JobRecord& r) {
  const std::string again = kc::writeJobRecord(r);
  auto back = kc::readJobRecord(again);
  check(back.has_value(), "a record that was read does not read back after writing", again);
  check(*back == r, "a record reads back otherwise", again, kc::writeJobRecord(*back));
  for (std::int64_t t : {r.Created, r.Updated, r.Expires})
    check(kc::isoTime(t).size() == 24, "a time of a record is not written in its shape", kc::isoTime(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = kc::readJobRecord(in)) roundTrip(*r);

  const std::string file = "KelmorPrint job 1 " + kc::sha256Hex(in) + "\n" + std::string(in);
  if (auto r = kc::readJobRecord(file)) {
    roundTrip(*r);
    check(kc::validJobId(r->Job), "a record with a job id a page could not choose is read", r->Job);
    // The same body under another checksum is not.
    std::string other = file;
    other[18] = other[18] == '0' ? '1' : '0';
    check(!kc::readJobRecord(other), "a record is read under a checksum that does not match it");
    check(!kc::readJobRecord(std::string_view(file).substr(0, file.size() - 1)), "a torn record is read");
  }
  return 0;
}
