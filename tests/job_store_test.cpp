// The kept print jobs on disk: the record file's reader, the store's
// durability rules, what it does with files it cannot trust, its limits.
#include "job_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "digest.h"
#include "os.h"
#include "support/testutil.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kc {
namespace {

namespace fs = std::filesystem;

// Time constants in milliseconds, the unit every store time and limit below is given in.
constexpr std::int64_t minute = 60 * 1000;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t t0 = 1765843200000;  // 2025-12-16T00:00:00Z

// Builds a held job that points at a network printer and expires 15 minutes after t0; Size and
// Digest come from `data`, so the store can check them against the bytes it is handed with the
// record.
JobRecord heldJob(std::string id, std::string_view data) {
  JobRecord r;
  r.Job = std::move(id);
  r.State = JobState::held;
  r.IP = "192.168.1.50";
  r.Port = 9100;
  r.Created = r.Updated = t0;
  r.Expires = t0 + 15 * minute;
  r.Held = true;
  r.Size = std::int64_t(data.size());
  r.Digest = sha256Hex(data);
  return r;
}

// Returns the names in a folder, sorted so tests can compare them with a fixed list, and returns
// an empty list when the folder does not exist.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(test::utf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

// Collects the store's log lines; the callback captures `this`, so a Logged must outlive every
// store given its fn().
struct Logged {
  std::vector<std::string> lines;
  JobStore::Log fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  // Matches any line that contains `part` anywhere, so tests can check a file name or job id
  // without knowing the rest of the message.
  bool has(std::string_view part) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
};

TEST(Digest, Sha256KnownAnswersWholeAndInPieces) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Feeds the same million bytes in pieces whose size runs 1, 8, 15, … 127, 134, then 10, 17, …
  // (step % 131 + 7). Pieces therefore start and end at many offsets within the 64-byte blocks,
  // and the incremental result must equal the one-shot digest.
  Sha256 pieces;
  for (std::size_t at = 0, step = 1; at < million.size(); at += step, step = step % 131 + 7)
    pieces.update(std::string_view(million).substr(at, step));
  std::string hex;
  // Hex-encodes each byte high nibble first, so 0xba becomes "ba", the same lowercase form
  // sha256Hex returns.
  for (auto b : pieces.finish()) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_EQ(hex, sha256Hex(million));
}

// Accepted ids are 1 to 64 characters of letters, digits and "-:_.". Refused ids are empty,
// contain a space, slash, backslash, non-ASCII byte, newline or "%", or run to 65 characters.
TEST(JobIds, OnlyShortTextsOfTheSafeCharacters) {
  for (const std::string& ok : std::vector<std::string>{"a", "order-12:ticket_3.1", "ABCxyz0189", std::string(64, 'x')})
    EXPECT_TRUE(validJobId(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "a/b", "a\\b", "ä", "a\n", "..%", std::string(65, 'x')})
    EXPECT_FALSE(validJobId(bad)) << bad;
}

TEST(JobIds, StatesByName) {
  // Every state name must map back to its own state; the "Held" check shows that lookup is
  // case-sensitive.
  for (JobState s : {JobState::held, JobState::printing, JobState::printed, JobState::sent, JobState::unknown,
                     JobState::failed, JobState::expired, JobState::canceled})
    EXPECT_EQ(jobStateNamed(jobStateName(s)), s);
  EXPECT_FALSE(jobStateNamed("Held"));
  EXPECT_FALSE(jobEnded(JobState::held));
  EXPECT_FALSE(jobEnded(JobState::printing));
  EXPECT_TRUE(jobEnded(JobState::unknown));
}

// The cases cover the epoch, a leap day in 2000, the last millisecond of a day, and the day after
// February 28 in 2100, a year that is not a leap year.
TEST(JobTimes, UtcInIso8601) {
  EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoTime(951782400123), "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(isoTime(t0 + 23 * hour + 59 * minute + 59999), "2025-12-16T23:59:59.999Z");
  EXPECT_EQ(isoTime(4107542400000), "2100-03-01T00:00:00.000Z");
}

TEST(JobRecordFile, ReadsBackWhatItWrites) {
  JobRecord r = heldJob("t-1", "slip");
  r.Seq = 7;
  // Quotes, markup characters and non-ASCII bytes in Reason must survive writing and reading
  // unchanged.
  r.Reason = "out of paper \"<&>\" \xE2\x80\xA8";
  r.Attempts = 3;
  EXPECT_EQ(readJobRecord(writeJobRecord(r)), r);
  // A record aimed at a named printer, with no IP and no port, must also read back equal.
  r.IP.clear();
  r.Port = 0;
  r.Printer = "Küche";
  r.State = JobState::canceled;
  EXPECT_EQ(readJobRecord(writeJobRecord(r)), r);
}

TEST(JobRecordFile, RefusesWhatItCannotTrust) {
  JobRecord good = heldJob("t-1", "slip");
  good.Seq = 1;
  const std::string text = writeJobRecord(good);
  // The record text is one header line, with a format tag and the SHA-256 of the JSON, followed by
  // the JSON body; `body` is the offset just past that newline.
  const std::size_t body = text.find('\n') + 1;
  // A record whose body is `json` with a right checksum.
  auto signedBody = [](const std::string& json) { return "KelmorPrint job 1 " + sha256Hex(json) + "\n" + json; };
  // Replaces the first occurrence of `from` in the body and re-signs it. The checksum then still
  // matches, so only the reader's content checks can refuse the edited record.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string json = text.substr(body);
    json.replace(json.find(from), from.size(), to);
    return signedBody(json);
  };
  struct Case {
    std::string what, text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"torn", text.substr(0, text.size() - 5)},
      {"torn in the header", text.substr(0, 30)},
      {"a byte changed",
       [&] {
         std::string t = text;
         // Flips the low bit of one body byte, so the checksum no longer matches the body.
         t[t.size() - 3] ^= 1;
         return t;
       }()},
      {"foreign header", "KelmorPrint job 2 " + text.substr(18)},
      {"foreign JSON", signedBody("{\"hello\":1}")},
      {"a member missing", edited("\"attempts\":0,", "")},
      {"a member null", edited("\"attempts\":0", "\"attempts\":null")},
      {"wrong type", edited("\"held\":true", "\"held\":1")},
      {"a fraction", edited("\"attempts\":0", "\"attempts\":0.5")},
      {"negative", edited("\"attempts\":0", "\"attempts\":-1")},
      {"beyond exact", edited("\"attempts\":0", "\"attempts\":9007199254740993")},
      {"seq zero", edited("\"seq\":1", "\"seq\":0")},
      {"unknown state", edited("\"state\":\"held\"", "\"state\":\"done\"")},
      {"bad id", edited("\"job\":\"t-1\"", "\"job\":\"t 1\"")},
      {"bad digest", edited(good.Digest, std::string(64, 'G'))},
      {"two printers", edited("\"printer\":\"\"", "\"printer\":\"P\"")},
      {"no printer", edited("\"ip\":\"192.168.1.50\"", "\"ip\":\"\"")},
      {"port out of range", edited("\"port\":9100", "\"port\":80")},
      {"not an object", signedBody("[1]")},
      {"text after the object", signedBody(text.substr(body) + "x")},
  };
  // The unedited text must read first, so each refusal below is caused only by its own edit.
  ASSERT_TRUE(readJobRecord(text));
  for (const Case& c : cases) EXPECT_FALSE(readJobRecord(c.text)) << c.what;
}

TEST(JobStore, KeepsHeldJobsAcrossAReopenInTheirOrder) {
  test::TempDir dir;
  const std::string folder = dir.str() + "/jobs";
  {
    JobStore store(folder);
    ASSERT_FALSE(store.open(t0));
    // Jobs are added in the order b, a, c, which is not alphabetical. The waiting order checked
    // below therefore comes from the sequence numbers, not from the ids.
    for (std::string id : {"b", "a", "c"}) {
      auto added = store.add(heldJob(id, "slip " + id), "slip " + id);
      ASSERT_FALSE(added.error);
      ASSERT_FALSE(added.full);
    }
  }
  Logged logged;
  JobStore store(folder, {}, logged.fn());
  ASSERT_FALSE(store.open(t0 + minute));
  auto waiting = store.waiting();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].Job, "b");
  EXPECT_EQ(waiting[1].Job, "a");
  EXPECT_EQ(waiting[2].Job, "c");
  EXPECT_EQ(store.data(waiting[1]), "slip a");
  // list() is newest first, while waiting() is oldest first.
  EXPECT_EQ(store.list().front().Job, "c");  // newest first
  EXPECT_EQ(store.heldCount(), 3u);
  // 18 bytes is three six-byte slips such as "slip b".
  EXPECT_EQ(store.heldBytes(), 18u);
  // A reopen that finds only sound files logs nothing.
  EXPECT_TRUE(logged.lines.empty());
  // A job added after the reopen comes after those before it.
  auto d = store.add(heldJob("d", "x"), "x");
  EXPECT_GT(d.record.Seq, waiting[2].Seq);
}

TEST(JobStore, TheFolderIsThisUsersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "a folder under %LOCALAPPDATA% inherits the profile's access list";
#else
  test::TempDir dir;
  JobStore store(dir.str() + "/KelmorPrint/jobs");
  ASSERT_FALSE(store.open(t0));
  struct stat st;
  ASSERT_EQ(::stat(store.folder().c_str(), &st), 0);
  // Only the owner may read, write or enter the folder; the store creates the missing parent
  // folders too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(JobStore, AnEndedJobLosesItsDataAtOnceAndItsRecordAfterADay) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  JobRecord r = store.add(heldJob("a", "slip"), "slip").record;
  // Files are named by the record's sequence number, zero-padded to 16 digits, with a .job for the
  // record and a .data for the slip bytes.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"0000000000000001.data", "0000000000000001.job"}));
  r.State = JobState::printed;
  r.Updated = t0 + minute;
  ASSERT_FALSE(store.update(r));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"0000000000000001.job"}));
  // The day is counted from Updated (t0 + minute): 23 hours later the record stays, 25 hours later
  // it is gone together with its file.
  store.prune(t0 + minute + 23 * hour);
  EXPECT_TRUE(store.find("a"));
  store.prune(t0 + minute + 25 * hour);
  EXPECT_FALSE(store.find("a"));
  EXPECT_TRUE(names(dir.path()).empty());
  // ... and at the next start, too.
  store.add(heldJob("b", "slip"), "slip");
  JobRecord b = *store.find("b");
  b.State = JobState::canceled;
  ASSERT_FALSE(store.update(b));
  JobStore again(dir.str());
  ASSERT_FALSE(again.open(t0 + 26 * hour));
  EXPECT_FALSE(again.find("b"));
}

TEST(JobStore, AJobThatWasPrintingWhenTheHelperStoppedIsNeverSentAgain) {
  test::TempDir dir;
  {
    JobStore store(dir.str());
    ASSERT_FALSE(store.open(t0));
    JobRecord r = store.add(heldJob("a", "slip"), "slip").record;
    r.State = JobState::printing;
    ASSERT_FALSE(store.update(r));
    JobRecord plain = heldJob("p", "other");
    plain.State = JobState::printing;
    plain.Held = false;
    ASSERT_FALSE(store.add(plain, "other").error);
  }
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0 + minute));
  for (std::string id : {"a", "p"}) {
    auto r = store.find(id);
    ASSERT_TRUE(r);
    // A job found in printing at start may already have come out, so it becomes unknown and Sent
    // is set. This holds whether or not it was held.
    EXPECT_EQ(r->State, JobState::unknown) << id;
    EXPECT_TRUE(r->Sent);
    EXPECT_FALSE(r->Reason.empty());
  }
  EXPECT_TRUE(store.waiting().empty());
  // Their data files are removed, so nothing remains that could be sent again.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"0000000000000001.job", "0000000000000002.job"}));
  // It stays so at the start after.
  JobStore later(dir.str());
  ASSERT_FALSE(later.open(t0 + 2 * minute));
  EXPECT_EQ(later.find("a")->State, JobState::unknown);
}

TEST(JobStore, TornAndForeignFilesAreMovedAsideAndLoggedNeverRead) {
  test::TempDir dir;
  {
    JobStore store(dir.str());
    ASSERT_FALSE(store.open(t0));
    store.add(heldJob("good", "good slip"), "good slip");
    store.add(heldJob("torn", "torn slip"), "torn slip");
  }
  // The second record loses its end; a stranger's file and a job's
  // leftovers lie beside them.
  const fs::path torn = dir.path() / "0000000000000002.job";
  std::string text = test::readText(torn);
  // Cutting the record to half its length breaks both its JSON and its checksum.
  fs::resize_file(torn, text.size() / 2);
  dir.write("notes.txt", "hello");
  // This file has the right header tag but a checksum that does not match, so it is set aside.
  dir.write("0000000000000009.job", "KelmorPrint job 1 0000\n{}");
  dir.write("0000000000000001.job.tmp4242", "half");  // a write the process never finished
  dir.write("0000000000000005.data", "nobody's");     // data no record names

  Logged logged;
  JobStore store(dir.str(), {}, logged.fn());
  ASSERT_FALSE(store.open(t0 + minute));
  ASSERT_EQ(store.waiting().size(), 1u);
  EXPECT_EQ(store.data(*store.find("good")), "good slip");
  EXPECT_FALSE(store.find("torn"));
  // The torn record goes aside together with its data. The unfinished .tmp file and the data that
  // no record names appear in neither folder.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"0000000000000001.data", "0000000000000001.job", "aside"}));
  EXPECT_EQ(names(dir.path() / "aside"), (std::vector<std::string>{"0000000000000002.data", "0000000000000002.job",
                                                                   "0000000000000009.job", "notes.txt"}));
  EXPECT_TRUE(logged.has("0000000000000002.job aside"));
  EXPECT_TRUE(logged.has("notes.txt aside"));
  // New jobs never reuse a number that was seen.
  EXPECT_EQ(store.add(heldJob("new", "x"), "x").record.Seq, 10);
}

#ifndef _WIN32
TEST(JobStore, PlantedPipesLinksAndHugeFilesAreNeverReadWhole) {
  test::TempDir dir;
  {
    JobStore store(dir.str());
    ASSERT_FALSE(store.open(t0));
    store.add(heldJob("good", "good slip"), "good slip");
    store.add(heldJob("big", "big slip"), "big slip");
  }
  // A pipe nobody writes to, a link to an endless device and a sparse file
  // far larger than any record or slip.
  ASSERT_EQ(::mkfifo((dir.path() / "0000000000000003.job").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path() / "0000000000000004.job");
  dir.write("0000000000000005.job", "");
  fs::resize_file(dir.path() / "0000000000000005.job", std::uintmax_t(1) << 40);
  fs::resize_file(dir.path() / "0000000000000002.data", std::uintmax_t(1) << 40);

  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0 + minute));
  EXPECT_EQ(store.data(*store.find("good")), "good slip");
  // Data far beyond the record's Size is refused rather than read.
  EXPECT_FALSE(store.data(*store.find("big")));
  // Only the two sound records are listed; none of the planted .job files becomes a record.
  EXPECT_EQ(store.list().size(), 2u);
}
#endif

TEST(JobStore, DamagedDataIsNeverHandedOut) {
  test::TempDir dir;
  Logged logged;
  JobStore store(dir.str(), {}, logged.fn());
  ASSERT_FALSE(store.open(t0));
  JobRecord a = store.add(heldJob("a", "slip one"), "slip one").record;
  JobRecord b = store.add(heldJob("b", "slip two"), "slip two").record;
  // Each data file is checked against the record: a changed byte fails the digest and a shortened
  // file fails the size, so each is refused, moved aside and logged under its job id.
  dir.write("0000000000000001.data", "slip 0ne");  // same size, other bytes
  fs::resize_file(dir.path() / "0000000000000002.data", 3);
  EXPECT_FALSE(store.data(a));
  EXPECT_FALSE(store.data(b));
  EXPECT_EQ(names(dir.path() / "aside"), (std::vector<std::string>{"0000000000000001.data", "0000000000000002.data"}));
  EXPECT_TRUE(logged.has("job a"));
  // A held job whose data is gone at the next start has failed.
  JobStore again(dir.str());
  ASSERT_FALSE(again.open(t0 + minute));
  // A held job whose data is gone at start fails. Sent stays false because nothing was sent.
  EXPECT_EQ(again.find("a")->State, JobState::failed);
  EXPECT_FALSE(again.find("a")->Sent);
}

TEST(JobStore, LimitsRefuseNewHeldJobsAndTouchNothingHeld) {
  test::TempDir dir;
  JobStoreLimits limits;
  limits.maxHeld = 2;
  limits.maxHeldBytes = 10;
  JobStore store(dir.str(), limits);
  ASSERT_FALSE(store.open(t0));
  ASSERT_FALSE(store.add(heldJob("a", "12345"), "12345").full);
  // 5 + 6 = 11 bytes would pass maxHeldBytes of 10, so "big" is refused. "b" then brings the total
  // to exactly 10, which is allowed.
  EXPECT_TRUE(store.add(heldJob("big", "123456"), "123456").full);  // 11 bytes in all
  ASSERT_FALSE(store.add(heldJob("b", "12345"), "12345").full);
  // A third job would pass maxHeld of 2; at 11 bytes it would pass the byte limit as well.
  EXPECT_TRUE(store.add(heldJob("c", "1"), "1").full);  // a third job
  EXPECT_EQ(store.heldCount(), 2u);
  EXPECT_FALSE(store.find("c"));
  EXPECT_EQ(store.data(*store.find("a")), "12345");
  // A job printed at once keeps no bytes and is not held.
  JobRecord plain = heldJob("p", "123456789");
  plain.State = JobState::printing;
  plain.Held = false;
  // The 9 bytes of this job count toward neither limit.
  EXPECT_FALSE(store.add(plain, "123456789").full);
  // Once a held job ends there is room again.
  JobRecord a = *store.find("a");
  a.State = JobState::printed;
  ASSERT_FALSE(store.update(a));
  // After "a" ends there is one held job with 5 bytes, so a 1-byte job fits under both limits.
  EXPECT_FALSE(store.add(heldJob("c", "1"), "1").full);
}

TEST(JobStore, PastTheRecordLimitTheOldestEndedRecordGoes) {
  test::TempDir dir;
  JobStoreLimits limits;
  limits.maxRecords = 3;
  JobStore store(dir.str(), limits);
  ASSERT_FALSE(store.open(t0));
  // With "held" plus three ended records there are four, one more than maxRecords. The oldest
  // ended record, "a" (sequence 2), goes, and the waiting job is never a candidate.
  store.add(heldJob("held", "x"), "x");  // waiting: never dropped
  for (std::string id : {"a", "b", "c"}) {
    JobRecord r = heldJob(id, "x");
    r.State = JobState::printed;
    ASSERT_FALSE(store.add(r, "x").error);
  }
  EXPECT_TRUE(store.find("held"));
  EXPECT_FALSE(store.find("a"));
  EXPECT_TRUE(store.find("b"));
  EXPECT_TRUE(store.find("c"));
  EXPECT_FALSE(fs::exists(dir.path() / "0000000000000002.job"));
}

// Past the limit, the records of jobs that failed with nothing sent (asked
// again as new ones anyway) go before any record that keeps a job from
// printing twice: a page that sends many such jobs never pushes those out.
TEST(JobStore, PastTheRecordLimitJobsThatMayBeAskedAgainGoFirst) {
  // Each case keeps one record that must survive ten newer failed, unsent, non-held records under
  // maxRecords of 3. The newest of those also stays, so the older ones in the flood are the ones
  // dropped.
  struct Case {
    const char* what;
    JobState state;
    bool sent;
    bool held;
  };
  for (const Case& c :
       {Case{"printed", JobState::printed, true, false}, Case{"sent", JobState::sent, true, false},
        Case{"unknown", JobState::unknown, true, false}, Case{"failed, some sent", JobState::failed, true, false},
        Case{"held, failed", JobState::failed, false, true}, Case{"held, expired", JobState::expired, false, true},
        Case{"held, canceled", JobState::canceled, false, true}}) {
    test::TempDir dir;
    JobStoreLimits limits;
    limits.maxRecords = 3;
    JobStore store(dir.str(), limits);
    ASSERT_FALSE(store.open(t0));
    JobRecord kept = heldJob("order-1", "x");
    kept.State = c.state;
    kept.Sent = c.sent;
    kept.Held = c.held;
    ASSERT_FALSE(store.add(kept, "x").error) << c.what;
    for (int i = 0; i < 10; ++i) {
      JobRecord refused = heldJob("flood-" + std::to_string(i), "x");
      refused.State = JobState::failed;
      refused.Held = false;
      ASSERT_FALSE(store.add(refused, "x").error) << c.what;
      EXPECT_TRUE(store.find(refused.Job)) << c.what << ": the newest record stays";
    }
    EXPECT_TRUE(store.find("order-1")) << c.what;
    EXPECT_EQ(store.list().size(), 3u) << c.what;
    // Reopening with the same limits must make the same choice about what to drop.
    JobStore reopened(dir.str(), limits);
    ASSERT_FALSE(reopened.open(t0));
    EXPECT_TRUE(reopened.find("order-1")) << c.what;
  }
}

TEST(JobStore, ANewAttemptUnderTheSameIdReplacesTheOldRecord) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  JobRecord a = store.add(heldJob("a", "one"), "one").record;
  a.State = JobState::failed;
  ASSERT_FALSE(store.update(a));
  JobRecord again = store.add(heldJob("a", "two"), "two").record;
  // The old record and its files go, and the new attempt takes the next number, 2.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"0000000000000002.data", "0000000000000002.job"}));
  EXPECT_EQ(store.data(again), "two");
  // Had the process stopped before the old record went, the next start keeps
  // the newer one.
  a.Seq = 1;
  ASSERT_FALSE(replaceFile(test::utf8(dir.path() / "0000000000000001.job"), writeJobRecord(a)));
  JobStore reopened(dir.str());
  ASSERT_FALSE(reopened.open(t0));
  EXPECT_EQ(reopened.find("a")->Seq, 2);
  EXPECT_FALSE(fs::exists(dir.path() / "0000000000000001.job"));
}

TEST(JobStore, UpdatingAJobItDoesNotKeepFails) {
  test::TempDir dir;
  JobStore store(dir.str());
  ASSERT_FALSE(store.open(t0));
  JobRecord r = heldJob("a", "x");
  r.Seq = 1;
  // Updating a record the store does not hold returns an error and writes no file.
  EXPECT_TRUE(store.update(r));
  EXPECT_TRUE(names(dir.path()).empty());
}

}  // namespace
}  // namespace kc
