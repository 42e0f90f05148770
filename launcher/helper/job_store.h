// The print jobs the helper keeps, on disk: one record file per job and,
// while a job waits for its printer, one data file with its bytes. A record
// that the store has written is on disk (flushed, renamed into place, the
// folder flushed) before the call returns. Knows nothing of HTTP or of
// printing itself.
//
// Folder: NNNNNNNNNNNNNNNN.job (the record, the store's own number in
// order of arrival), NNNNNNNNNNNNNNNN.data (the bytes, while needed), and
// aside/ for files that are torn, foreign or fail their checksum: kept for a
// person to look at, never read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kc {

enum class JobState : std::uint8_t { held, printing, printed, sent, unknown, failed, expired, canceled };

// "held", "printing", "printed", "sent", "unknown", "failed", "expired",
// "canceled".
std::string_view jobStateName(JobState s);
std::optional<JobState> jobStateNamed(std::string_view name);
// Nothing more happens to a job in this state.
bool jobEnded(JobState s);

// A job id a page may choose: 1 to 64 characters of A-Z a-z 0-9 . _ : -
bool validJobId(std::string_view id);

// Milliseconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string isoTime(std::int64_t ms);

struct JobRecord {
  std::string Job;       // the page's id (or one the helper made up)
  std::int64_t Seq = 0;  // the store's number: order of arrival, file names
  JobState State = JobState::held;
  std::string Printer;  // a spooler printer, or
  std::string IP;       // a network printer at IP:Port
  std::int64_t Port = 0;
  std::int64_t Created = 0;  // milliseconds since 1970 UTC
  std::int64_t Updated = 0;
  std::int64_t Expires = 0;  // held: when it stops waiting; 0 for none
  std::int64_t Attempts = 0;
  std::string Reason;
  bool Held = false;      // the page asked the helper to keep it
  bool Sent = false;      // some of its bytes may have reached the printer
  std::int64_t Size = 0;  // of its bytes
  std::string Digest;     // SHA-256 of its bytes, hexadecimal

  bool operator==(const JobRecord&) const = default;
};

// A record file's text, and back. The reader takes only what the writer can
// make: the header with the checksum of the rest, one JSON object whose
// members have their types and lie in range.
std::string writeJobRecord(const JobRecord& r);
std::optional<JobRecord> readJobRecord(std::string_view text);

struct JobStoreLimits {
  std::size_t maxHeld = 1000;                 // jobs held or printing
  std::uint64_t maxHeldBytes = 64ull << 20;   // their bytes together
  std::int64_t keepEnded = 24 * 3600 * 1000;  // ms a record stays after its job ended
  std::size_t maxAside = 100;                 // files kept aside; past that they are removed
  // Records in all: past that the oldest ended ones go early, so that pages
  // that print many jobs cannot grow the store without end.
  std::size_t maxRecords = 10000;
};

class JobStore {
 public:
  using Log = std::function<void(std::string_view line)>;

  JobStore(std::string folder, JobStoreLimits limits = {}, Log log = {});

  // Creates the folder (this user's alone) and reads what it holds. A file
  // that cannot be a record or a job's data, or a record that is torn or
  // fails its checksum, is moved aside (with the data of that job) and
  // logged. A job that was printing when the helper stopped may have reached
  // the printer: it becomes unknown and its data goes. Ended jobs lose their
  // data and, after keepEnded, their record. Fails only when the folder
  // cannot be made or read.
  [[nodiscard]] Error open(std::int64_t now);
  const std::string& folder() const { return folder_; }

  std::optional<JobRecord> find(std::string_view job) const;
  // Every record, newest first.
  std::vector<JobRecord> list() const;
  // Jobs held or printing, in the order they came.
  std::vector<JobRecord> waiting() const;
  std::size_t heldCount() const;
  std::uint64_t heldBytes() const;

  struct Added {
    Error error;        // could not be written: nothing was kept
    bool full = false;  // a held job past the limits: nothing was kept
    JobRecord record;   // as kept, with its Seq
  };
  // Keeps a new job under its id (a record of the same id is replaced). A
  // job in state held brings its bytes, written before the record; a job
  // that is printing keeps only its record (whether the same bytes come
  // again is known by the digest).
  Added add(JobRecord r, std::string_view data);
  // Rewrites a kept record (same Job and Seq); once it has ended, its data
  // goes (first, when the record needs its room on a full disk).
  [[nodiscard]] Error update(const JobRecord& r);
  // Takes back a job the page was told was not kept: its files go, and it
  // is no longer known. An error when its record could not be removed.
  [[nodiscard]] Error withdraw(const JobRecord& r);
  // Keeps a record in memory only, for a job whose record could not be
  // written after a try: this run keeps its outcome and never tries it
  // again, while the disk still says printing, which the next start reads as
  // may have printed. Logged.
  void settle(const JobRecord& r, std::string_view why);
  // The bytes of a waiting job, checked against its size and digest. Data
  // that is missing or damaged gives nothing; damaged data is moved aside.
  std::optional<std::string> data(const JobRecord& r);
  // Removes the records of jobs that ended more than keepEnded ago.
  void prune(std::int64_t now);

 private:
  std::string path(std::int64_t seq, std::string_view ext) const;
  void aside(const std::string& name, std::string_view why);
  void log(std::string_view line) const;
  [[nodiscard]] Error writeDurably(const std::string& file, std::string_view text);
  void dropFiles(std::int64_t seq);
  void pruneLocked(std::int64_t now);
  std::size_t heldCountLocked() const;
  std::uint64_t heldBytesLocked() const;

  std::string folder_;
  JobStoreLimits limits_;
  Log log_;
  mutable std::mutex mu_;
  std::map<std::string, JobRecord, std::less<>> jobs_;  // by id
  std::int64_t nextSeq_ = 1;
  std::size_t asideCount_ = 0;
};

}  // namespace kc
