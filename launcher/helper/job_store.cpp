/*
 * Keeps print jobs as files in one folder: a checksummed JSON record per job, named by a
 * zero-padded sequence number, plus a data file holding a held job's bytes. writeJobRecord and
 * readJobRecord turn a JobRecord into that text and back, and the reader rejects anything the
 * writer could not have produced. JobStore::open rebuilds the in-memory map from the folder,
 * repairs interrupted work and moves strange files aside. After that, add, update, withdraw and
 * settle change disk and map together under mu_. Every public member takes mu_, and each *Locked
 * helper expects its caller to hold it already.
 */
#include "job_store.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "digest.h"
#include "json.h"
#include "os.h"

namespace kc {

namespace {

// Every record file begins with this header, followed by 64 hex digits of the body's SHA-256 and a
// newline.
constexpr std::string_view recordMagic = "KelmorPrint job 1 ";
constexpr std::string_view recordExt = ".job";
constexpr std::string_view dataExt = ".data";
// Every file number is zero-padded to 16 digits, so sorting names as text also sorts them by
// number.
constexpr std::size_t seqDigits = 16;
constexpr std::string_view asideFolder = "aside";
// Far more than any record the store writes (its texts are short).
constexpr std::uint64_t maxRecordBytes = 64 * 1024;

// Indexed by JobState's underlying value, so the order here must match the enum's order.
constexpr std::string_view stateNames[] = {"held",    "printing", "printed", "sent",
                                           "unknown", "failed",   "expired", "canceled"};

// Only lowercase hex is accepted, which is what sha256Hex is compared against in readJobRecord.
bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The number of a file named NNNNNNNNNNNNNNNN<ext>, if it is one.
std::optional<std::int64_t> fileSeq(std::string_view name, std::string_view ext) {
  // The name must be exactly 16 characters followed by ext. For example, "0000000000000042.job"
  // gives 42.
  if (name.size() != seqDigits + ext.size() || !name.ends_with(ext)) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + seqDigits, n);
  // from_chars accepts a leading '-' for signed types, so a minus sign is rejected by hand. n <= 0
  // also rejects the all-zero name, because a Seq is never 0.
  if (ec != std::errc() || p != name.data() + seqDigits || name[0] == '-' || n <= 0) return std::nullopt;
  return n;
}

// What replaceFile leaves when the process ended while writing: "<name>.tmp<pid>".
bool unfinishedWrite(std::string_view name) {
  std::size_t at = name.rfind(".tmp");
  // ".tmp" must be followed by at least one character. A bare ".tmp" ending is not an unfinished
  // write.
  if (at == std::string_view::npos || at + 4 == name.size()) return false;
  std::string_view pid = name.substr(at + 4);
  return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// For example, 42 gives fourteen '0's, then "42", then ext. A number with more than 16 digits gets
// no padding.
std::string seqName(std::int64_t seq, std::string_view ext) {
  std::string digits = itoa(std::uint64_t(seq));
  return std::string(seqDigits - std::min(seqDigits, digits.size()), '0') + digits + std::string(ext);
}

// Held and printing are the only states in which a job still waits for its printer. jobEnded is
// the negation of this.
bool waitingState(JobState s) { return s == JobState::held || s == JobState::printing; }

}  // namespace

// Assumes s is a declared enumerator, because the array has exactly eight entries.
std::string_view jobStateName(JobState s) { return stateNames[std::size_t(s)]; }

std::optional<JobState> jobStateNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(stateNames); ++i)
    if (stateNames[i] == name) return JobState(i);
  return std::nullopt;
}

bool jobEnded(JobState s) { return !waitingState(s); }

bool validJobId(std::string_view id) {
  // 1 to 64 characters. The character set keeps ids safe to echo in log lines and JSON.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

std::string isoTime(std::int64_t ms) {
  // 0000-01-01 to 9999-12-31, so that the text keeps its shape.
  ms = std::clamp<std::int64_t>(ms, 0, 253402300799999);
  // A negative ms has already been clamped to 0, so it prints as 1970-01-01T00:00:00.000Z.
  std::int64_t secs = ms / 1000, days = secs / 86400, rest = secs % 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Worked example for ms = 0: z = 719468, era = 4, doe = 135080, yoe = 369, doy = 306, mp = 10, d
  // = 1, m = 1, y = 369 + 1600 + 1 = 1970.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", (long long)y, (long long)m,
                (long long)d, (long long)(rest / 3600), (long long)(rest / 60 % 60), (long long)(rest % 60),
                (long long)(ms % 1000));
  return buf;
}

// Numbers are stored as JSON doubles. readJobRecord therefore refuses values at or above 2^53,
// where a double stops holding every integer exactly.
std::string writeJobRecord(const JobRecord& r) {
  json::Value v = json::Value::object();
  auto text = [&](std::string_view k, const std::string& s) { v.set(k, json::Value::fromString(s)); };
  auto num = [&](std::string_view k, std::int64_t n) { v.set(k, json::Value::fromNumber(double(n))); };
  text("job", r.Job);
  num("seq", r.Seq);
  text("state", std::string(jobStateName(r.State)));
  text("printer", r.Printer);
  text("ip", r.IP);
  num("port", r.Port);
  num("created", r.Created);
  num("updated", r.Updated);
  num("expires", r.Expires);
  num("attempts", r.Attempts);
  text("reason", r.Reason);
  v.set("held", json::Value::fromBool(r.Held));
  v.set("sent", json::Value::fromBool(r.Sent));
  num("size", r.Size);
  text("digest", r.Digest);
  std::string body = json::write(v);
  // The checksum covers only the JSON body. The reader recomputes it over everything after the
  // newline.
  return std::string(recordMagic) + sha256Hex(body) + "\n" + body;
}

std::optional<JobRecord> readJobRecord(std::string_view text) {
  if (!text.starts_with(recordMagic)) return std::nullopt;
  text.remove_prefix(recordMagic.size());
  // The 64-character checksum must be followed by a newline at index 64; anything shorter is a
  // torn record.
  if (text.size() < 65 || text[64] != '\n') return std::nullopt;
  std::string_view sum = text.substr(0, 64), body = text.substr(65);
  // A record is rejected if the checksum is not 64 hex digits or does not match the body. This
  // catches torn writes and foreign files.
  if (!hexDigits(sum) || sha256Hex(body) != sum) return std::nullopt;
  auto v = json::parseTree(body);
  if (!v || !v->isObject()) return std::nullopt;
  // Every member must be there: a record is never written without one.
  for (std::string_view key : {"job", "seq", "state", "printer", "ip", "port", "created", "updated", "expires",
                               "attempts", "reason", "held", "sent", "size", "digest"})
    if (!v->find(key) || v->find(key)->kind == json::Value::Kind::Null) return std::nullopt;
  JobRecord r;
  std::string state;
  if (!json::decodeRecord(*v, {{"job", &r.Job},
                               {"seq", &r.Seq},
                               {"state", &state},
                               {"printer", &r.Printer},
                               {"ip", &r.IP},
                               {"port", &r.Port},
                               {"created", &r.Created},
                               {"updated", &r.Updated},
                               {"expires", &r.Expires},
                               {"attempts", &r.Attempts},
                               {"reason", &r.Reason},
                               {"held", &r.Held},
                               {"sent", &r.Sent},
                               {"size", &r.Size},
                               {"digest", &r.Digest}}))
    return std::nullopt;
  // An unknown state name makes the whole record unreadable rather than mapping it to some
  // default.
  auto s = jobStateNamed(state);
  if (!s) return std::nullopt;
  r.State = *s;
  // Times and counts a writer can have made: not negative, within a double's
  // exact integers, so that the record reads back the same.
  constexpr std::int64_t exact = std::int64_t(1) << 53;
  for (std::int64_t n : {r.Seq, r.Created, r.Updated, r.Expires, r.Attempts, r.Size})
    if (n < 0 || n >= exact) return std::nullopt;
  // Seq 0 is never issued, because nextSeq_ starts at 1. The digest must have the exact shape
  // sha256Hex produces.
  if (r.Seq == 0 || !validJobId(r.Job) || r.Digest.size() != 64 || !hexDigits(r.Digest)) return std::nullopt;
  if (r.IP.empty() == r.Printer.empty()) return std::nullopt;  // one printer, of one kind
  // A network printer's port must lie in 9100..9109. A spooler printer must carry port 0.
  if (!r.IP.empty() && (r.Port < 9100 || r.Port > 9109)) return std::nullopt;
  if (r.IP.empty() && r.Port != 0) return std::nullopt;
  return r;
}

JobStore::JobStore(std::string folder, JobStoreLimits limits, Log log)
    : folder_(std::move(folder)), limits_(limits), log_(std::move(log)) {}

std::string JobStore::path(std::int64_t seq, std::string_view ext) const {
  return joinPath({folder_, seqName(seq, ext)});
}

void JobStore::log(std::string_view line) const {
  if (log_) log_(line);
}

// Moves name into the aside/ subfolder, or deletes it once maxAside files are already there.
// Either way the file is gone from the store's own namespace.
void JobStore::aside(const std::string& name, std::string_view why) {
  const std::string from = joinPath({folder_, name});
  if (asideCount_ >= limits_.maxAside) {
    (void)removeFile(from);
    log("print jobs: removed " + name + " (" + std::string(why) + "; enough files are aside already)");
    return;
  }
  const std::string dir = joinPath({folder_, asideFolder});
  std::string to = joinPath({dir, name});
  // Collisions get numbered suffixes, so a second "x.job" becomes "x.job.1", then "x.job.2", and
  // so on.
  for (int i = 1; fileExists(to); ++i) to = joinPath({dir, name + "." + itoa(std::uint64_t(i))});
  // If the aside folder can't be made or the rename fails, the file is deleted, so open never
  // meets it again.
  if (Error e = makePrivateDirs(dir); e || !renameOver(from, to).ok) {
    (void)removeFile(from);
    log("print jobs: removed " + name + " (" + std::string(why) + "; it could not be moved aside)");
    return;
  }
  ++asideCount_;
  log("print jobs: moved " + name + " aside (" + std::string(why) + ")");
}

// replaceFile renames into place. Syncing the folder afterwards makes that rename itself survive a
// power loss.
Error JobStore::writeDurably(const std::string& file, std::string_view text) {
  if (Error e = replaceFile(file, text)) return e;
  return syncFolder(folder_);
}

// Removal errors are ignored. A leftover data file is deleted by the next open because no record
// names it.
void JobStore::dropFiles(std::int64_t seq) {
  (void)removeFile(path(seq, dataExt));
  (void)removeFile(path(seq, recordExt));
}

// Takes mu_ for the whole scan. It must run before the store is used, since until then jobs_ is
// empty and nextSeq_ may collide with files on disk.
Error JobStore::open(std::int64_t now) {
  std::lock_guard lock(mu_);
  jobs_.clear();
  if (Error e = makePrivateDirs(folder_)) return e;
  auto names = listFolder(folder_);
  if (!names) return "could not read the print jobs folder " + folder_;
  // Sorting by name sorts by Seq (zero-padded), so bySeq sees older records of an id before newer
  // ones.
  std::sort(names->begin(), names->end());
  // Counts whatever already sits in aside/, so maxAside also applies across restarts.
  if (auto kept = listFolder(joinPath({folder_, asideFolder}))) asideCount_ = kept->size();

  std::map<std::int64_t, JobRecord> bySeq;
  std::map<std::int64_t, std::string> dataFiles;
  std::vector<std::string> badRecords;
  for (const std::string& name : *names) {
    if (name == asideFolder) continue;
    if (isDirectory(joinPath({folder_, name}))) {
      log("print jobs: left the folder " + name + " alone (not a file of the print jobs)");
      continue;
    }
    if (auto seq = fileSeq(name, recordExt)) {
      // nextSeq_ moves past every number on disk, even a bad record's, so a new file never takes
      // an existing name.
      nextSeq_ = std::max(nextSeq_, *seq + 1);
      auto text = readPlainFile(joinPath({folder_, name}), maxRecordBytes);
      auto r = text ? readJobRecord(*text) : std::nullopt;
      // A record whose inner Seq differs from its file name is treated as bad, like a checksum
      // failure.
      if (!r || r->Seq != *seq) {
        badRecords.push_back(name);
        continue;
      }
      bySeq.emplace(*seq, std::move(*r));
    } else if (auto dseq = fileSeq(name, dataExt)) {
      nextSeq_ = std::max(nextSeq_, *dseq + 1);
      dataFiles.emplace(*dseq, name);
    } else if (unfinishedWrite(name)) {
      (void)removeFile(joinPath({folder_, name}));  // never renamed into place: never kept
    } else {
      aside(name, "not a file of the print jobs");
    }
  }
  // This runs after the loop, when dataFiles holds every data file, so a bad record's data moves
  // aside along with it.
  for (const std::string& name : badRecords) {
    aside(name, "torn, foreign or failing its checksum");
    // This dereference always succeeds, because every name in badRecords passed fileSeq with
    // recordExt.
    const std::int64_t seq = *fileSeq(name, recordExt);
    if (auto d = dataFiles.find(seq); d != dataFiles.end()) {
      aside(d->second, "its record is unreadable");
      dataFiles.erase(d);
    }
  }

  bool changed = false;
  for (auto& [seq, r] : bySeq) {
    // Two records of one id: the store replaced the older one and stopped
    // before removing it.
    if (auto old = jobs_.find(r.Job); old != jobs_.end()) {
      // Erasing from dataFiles keeps the orphan sweep below from removing the old data again.
      dataFiles.erase(old->second.Seq);
      dropFiles(old->second.Seq);
    }
    const bool hasData = dataFiles.erase(seq) > 0;
    // A job that was printing may already have reached the printer. Marking it unknown and sent
    // keeps it from being printed twice.
    if (r.State == JobState::printing) {
      r.State = JobState::unknown;
      r.Sent = true;
      r.Reason = "the print helper stopped while printing it: it may have printed";
      r.Updated = now;
      (void)replaceFile(path(seq, recordExt), writeJobRecord(r));
      changed = true;
    } else if (r.State == JobState::held && r.Held && !hasData) {
      r.State = JobState::failed;
      r.Reason = "its data was lost";
      r.Updated = now;
      (void)replaceFile(path(seq, recordExt), writeJobRecord(r));
      changed = true;
      log("print jobs: the data of job " + r.Job + " is missing");
    }
    // The bytes of an ended job are dropped here. This includes a job that just became unknown
    // above.
    if (jobEnded(r.State) && hasData) (void)removeFile(path(seq, dataExt));
    jobs_[r.Job] = std::move(r);
  }
  // Data that no record names was never answered for.
  for (auto& [seq, name] : dataFiles) (void)removeFile(joinPath({folder_, name}));
  if (changed) (void)syncFolder(folder_);
  // Old ended records are pruned as part of opening, with the same rule as prune.
  pruneLocked(now);
  return std::nullopt;
}

void JobStore::pruneLocked(std::int64_t now) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const JobRecord& r = it->second;
    // For example, with keepEnded = 86,400,000, a job updated 86,400,001 ms before now is dropped.
    if (jobEnded(r.State) && now - r.Updated > limits_.keepEnded) {
      dropFiles(r.Seq);
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void JobStore::prune(std::int64_t now) {
  std::lock_guard lock(mu_);
  pruneLocked(now);
}

std::optional<JobRecord> JobStore::find(std::string_view job) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

// Records are copied under the lock and sorted after it is released, so the sort does not block
// other callers.
std::vector<JobRecord> JobStore::list() const {
  std::vector<JobRecord> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(jobs_.size());
    for (const auto& [id, r] : jobs_) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) { return a.Seq > b.Seq; });
  return out;
}

std::vector<JobRecord> JobStore::waiting() const {
  std::vector<JobRecord> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : jobs_)
      if (waitingState(r.State)) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const JobRecord& a, const JobRecord& b) { return a.Seq < b.Seq; });
  return out;
}

std::size_t JobStore::heldCount() const {
  std::lock_guard lock(mu_);
  return heldCountLocked();
}

std::uint64_t JobStore::heldBytes() const {
  std::lock_guard lock(mu_);
  return heldBytesLocked();
}

// Only jobs still waiting and marked Held count toward maxHeld. An ended held job does not.
std::size_t JobStore::heldCountLocked() const {
  return std::size_t(std::count_if(jobs_.begin(), jobs_.end(),
                                   [](const auto& j) { return waitingState(j.second.State) && j.second.Held; }));
}

std::uint64_t JobStore::heldBytesLocked() const {
  std::uint64_t n = 0;
  for (const auto& [id, r] : jobs_)
    if (waitingState(r.State) && r.Held) n += std::uint64_t(r.Size);
  return n;
}

JobStore::Added JobStore::add(JobRecord r, std::string_view data) {
  std::lock_guard lock(mu_);
  Added out;
  // Only a held job stores its bytes. Size comes from the data, never from the caller's record.
  const bool keepData = r.State == JobState::held;
  if (keepData) {
    r.Size = std::int64_t(data.size());
    // For example, with maxHeld = 1000 and 1000 jobs already held, the new job gets full = true
    // and nothing is written.
    if (heldCountLocked() + 1 > limits_.maxHeld || heldBytesLocked() + data.size() > limits_.maxHeldBytes) {
      out.full = true;
      return out;
    }
  }
  if (r.Digest.empty()) r.Digest = sha256Hex(data);
  // A Seq is consumed even if the writes below fail, and it is never handed out again.
  r.Seq = nextSeq_++;
  if (keepData) {
    // The data goes down first. Its rename reaches disk with the folder sync inside writeDurably
    // below.
    if (Error e = replaceFile(path(r.Seq, dataExt), data)) {
      out.error = e;
      return out;
    }
  }
  if (Error e = writeDurably(path(r.Seq, recordExt), writeJobRecord(r))) {
    (void)removeFile(path(r.Seq, dataExt));
    out.error = e;
    return out;
  }
  // The old files of the same id are dropped only after the new record is durable. A crash in
  // between leaves two records, which open resolves.
  if (auto old = jobs_.find(r.Job); old != jobs_.end()) dropFiles(old->second.Seq);
  jobs_[r.Job] = r;
  // At most one record is evicted per add. Waiting jobs and the new job are never evicted, so the
  // count can stay above maxRecords.
  if (jobs_.size() > limits_.maxRecords) {
    // First a record that keeps nothing from printing twice (a job that
    // failed with nothing sent is simply asked again), so that a sender of
    // many such jobs never pushes out the record of one that printed.
    auto again = [](const JobRecord& j) { return j.State == JobState::failed && !j.Sent && !j.Held; };
    auto oldest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      const JobRecord& j = it->second;
      if (!jobEnded(j.State) || j.Job == r.Job) continue;
      // Pairs compare jobs the page can simply ask again first, then lowest Seq. For example, a
      // failed unsent job with seq 50, giving (false, 50), goes before a printed job with seq 3,
      // giving (true, 3).
      if (oldest == jobs_.end() || std::pair(!again(j), j.Seq) < std::pair(!again(oldest->second), oldest->second.Seq))
        oldest = it;
    }
    if (oldest != jobs_.end()) {
      dropFiles(oldest->second.Seq);
      jobs_.erase(oldest);
    }
  }
  out.record = std::move(r);
  return out;
}

Error JobStore::update(const JobRecord& r) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(r.Job);
  // The Seq must match too, so a stale copy of a replaced job cannot overwrite its successor.
  if (it == jobs_.end() || it->second.Seq != r.Seq) return "print job " + r.Job + " is not kept";
  const std::string record = path(r.Seq, recordExt), text = writeJobRecord(r);
  Error e = writeDurably(record, text);
  // A full disk: the bytes of an ended job are no longer needed, and their
  // room may be what its record needs.
  if (e && jobEnded(r.State) && removeFile(path(r.Seq, dataExt))) e = writeDurably(record, text);
  if (e) return e;
  it->second = r;
  // Once the record says so, the bytes are no longer needed.
  if (jobEnded(r.State)) (void)removeFile(path(r.Seq, dataExt));
  return std::nullopt;
}

Error JobStore::withdraw(const JobRecord& r) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(r.Job);
  // Asking to withdraw an unknown or replaced job is not an error, because there is nothing of it
  // to take back.
  if (it == jobs_.end() || it->second.Seq != r.Seq) return std::nullopt;
  (void)removeFile(path(r.Seq, dataExt));
  // A failed remove counts only if the file still exists. A record that was already gone is
  // treated as removed.
  if (!removeFile(path(r.Seq, recordExt)) && fileExists(path(r.Seq, recordExt)))
    return "the record of print job " + r.Job + " could not be removed";
  jobs_.erase(it);
  return syncFolder(folder_);
}

void JobStore::settle(const JobRecord& r, std::string_view why) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(r.Job);
  if (it == jobs_.end() || it->second.Seq != r.Seq) return;
  it->second = r;
  log("print jobs: the record of job " + r.Job + " could not be written (" + std::string(why) + "); it stays " +
      std::string(jobStateName(r.State)) + " until the helper stops");
}

std::optional<std::string> JobStore::data(const JobRecord& r) {
  std::lock_guard lock(mu_);
  const std::string name = seqName(r.Seq, dataExt);
  // The read limit is the recorded size, capped by maxHeldBytes.
  auto bytes = readPlainFile(joinPath({folder_, name}), std::min(std::uint64_t(r.Size), limits_.maxHeldBytes));
  if (!bytes) {
    // Something else stands under its name now (grown, a folder, a link):
    // not the slip that was kept.
    if (fileExists(joinPath({folder_, name})))
      aside(name, "the data of job " + r.Job + " changed");
    else
      log("print jobs: the data of job " + r.Job + " is missing");
    return std::nullopt;
  }
  // The bytes must match both the recorded size and the digest. Otherwise the file is moved aside
  // so it is never read again.
  if (std::int64_t(bytes->size()) != r.Size || sha256Hex(*bytes) != r.Digest) {
    aside(name, "the data of job " + r.Job + " is torn or fails its checksum");
    return std::nullopt;
  }
  return bytes;
}

}  // namespace kc
