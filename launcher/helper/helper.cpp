#include "helper.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "address.h"
#include "build.h"
#include "install.h"
#include "text.h"

namespace kc {

namespace {

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool userinfoChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// The host name of a URL (no port, no IPv6 brackets); "" when the URL has no
// authority; nothing when it does not parse.
std::optional<std::string> urlHostName(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  url = url.substr(0, url.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      rest = url.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(), userinfoChar)) return std::nullopt;
    host = authority.substr(at + 1);
  }
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return std::nullopt;
    host = host.substr(0, colon);
  }
  return std::string(host);
}

// A page served from this computer or the local network.
bool localAddress(const IPAddress& a) {
  if (auto v4 = a.ipv4()) return inLoopbackRange(*v4) || inPrivateRange(*v4);
  return isIPv6Loopback(a) || inUniqueLocalRange(a);
}

void refuse(HelperResponse& w) {
  w.status = 403;
  w.headers.clear();
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body = std::string(refusalText) + "\n";
}

json::Value errorValue(std::string_view message) {
  json::Value v = json::Value::object();
  v.set("error", json::Value::fromString(std::string(message)));
  return v;
}

// "/a//b/./c/../d" -> "/a/b/d"; a trailing slash stays.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

// The value of `key` in a query ("a=1&b=x+y"), decoded as forms are;
// nothing when absent, "" when not decodable.
std::optional<std::string> queryValue(std::string_view query, std::string_view key, bool& bad) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::replace(name.begin(), name.end(), '+', ' ');
    auto decodedName = percentDecode(name);
    if (!decodedName || *decodedName != key) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decoded = percentDecode(value);
    if (!decoded) bad = true;
    return decoded.value_or(std::string());
  }
  return std::nullopt;
}

std::optional<std::int64_t> wholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// What became of a confirmed print, added to `reply`: 200, or 502 when it failed.
void writeOutcome(HelperResponse& w, json::Value& reply, const PrintResult& result) {
  reply.set("outcome", json::Value::fromString(std::string(outcomeName(result.outcome))));
  if (!result.reason.empty()) reply.set("reason", json::Value::fromString(result.reason));
  if (result.outcome == Outcome::failed) {
    reply.set("error", json::Value::fromString(result.reason));
    reply.set("sent", json::Value::fromBool(result.sent));
    return writeJSON(w, 502, reply);
  }
  reply.set("ok", json::Value::fromBool(true));
  writeJSON(w, 200, reply);
}

// A confirmed print: the reply says what became of the slip.
void writeConfirmed(HelperResponse& w, const PrintRequest& req, const PrintOps& ops) {
  const std::chrono::milliseconds wait = printWait(req);
  PrintResult result;
  if (!req.IP.empty())
    result = ops.sendTCPConfirmed(req.IP, req.Port == 0 ? 9100 : req.Port, *req.Data, wait);
  else if (!req.Printer.empty())
    result = ops.rawPrintConfirmed(req.Printer, *req.Data, wait);
  else
    result = {Outcome::failed, "choose a printer", false};
  json::Value reply = json::Value::object();
  writeOutcome(w, reply, result);
}

int statusOf(JobState s) {
  switch (s) {
    case JobState::held:
    case JobState::printing: return 202;
    case JobState::printed:
    case JobState::sent:
    case JobState::unknown: return 200;
    default: return 502;
  }
}

// A job as pages read it.
json::Value jobValue(const JobRecord& r) {
  json::Value v = json::Value::object();
  v.set("job", json::Value::fromString(r.Job));
  v.set("state", json::Value::fromString(std::string(jobStateName(r.State))));
  if (r.IP.empty()) {
    v.set("printer", json::Value::fromString(r.Printer));
  } else {
    v.set("ip", json::Value::fromString(r.IP));
    v.set("port", json::Value::fromNumber(double(r.Port)));
  }
  v.set("created", json::Value::fromString(isoTime(r.Created)));
  v.set("updated", json::Value::fromString(isoTime(r.Updated)));
  v.set("attempts", json::Value::fromNumber(double(r.Attempts)));
  if (!r.Reason.empty()) v.set("reason", json::Value::fromString(r.Reason));
  return v;
}

// Longer than any printer name a spooler gives (Windows' with its server's
// name: a few hundred characters; CUPS: 127 bytes). A kept job's record is
// kept for a day, thousands of them: none may be as large as a request.
constexpr std::size_t maxPrinterName = 2048;

// What a repeated job's state says of its slip, in the words of a print's
// outcome (held and printing: not yet known).
std::string_view outcomeOf(JobState s) {
  switch (s) {
    case JobState::printed: return outcomeName(Outcome::printed);
    case JobState::sent: return outcomeName(Outcome::sent);
    case JobState::unknown: return outcomeName(Outcome::unknown);
    case JobState::held:
    case JobState::printing: return jobStateName(s);
    default: return outcomeName(Outcome::failed);
  }
}

constexpr std::string_view noKeptJobs = "print jobs cannot be kept on this computer";

// The kept jobs as a request finds them: the keeper, or why there is none.
struct JobsNow {
  std::shared_ptr<JobKeeper> keeper;
  std::string unavailable;  // "" when none are kept on this computer at all
};

// A print with a job id or to hold: the keeper decides whether it prints.
void writeKept(HelperResponse& w, const PrintRequest& req, const PrintOps& ops, JobKeeper* jobs,
               std::string_view unavailable) {
  if (req.Job && !validJobId(*req.Job)) return writeJSON(w, 400, errorValue("bad request"));
  if (req.IP.empty() && req.Printer.empty()) return writeJSON(w, 502, errorValue("choose a printer"));
  if (!jobs) return writeJSON(w, 503, errorValue(unavailable.empty() ? noKeptJobs : unavailable));
  if (req.IP.empty() && req.Printer.size() > maxPrinterName)
    return writeJSON(w, 502, errorValue("no printer of this computer has so long a name"));
  JobOrder order;
  order.job = req.Job.value_or(std::string());
  order.ip = req.IP;
  order.port = req.Port == 0 ? 9100 : req.Port;
  order.printer = req.Printer;
  // A kept job names a printer that printing accepts, or none is kept.
  if (!order.ip.empty()) {
    if (!privateIP(order.ip)) return writeJSON(w, 502, errorValue(order.ip + " is not a local network address"));
    if (order.port < 9100 || order.port > 9109)
      return writeJSON(w, 502, errorValue("port " + std::to_string(order.port) + ": printers use 9100"));
  } else if (req.Hold) {
    if (PrinterStatus s = ops.printerStatus(order.printer); s.error) return writeJSON(w, 502, errorValue(*s.error));
  }
  order.data = *req.Data;
  // A hold is confirmed: the reply says what became of the slip.
  const bool confirm = req.Confirm || req.Hold;
  order.confirm = confirm;
  order.hold = req.Hold;
  order.keep = printKeep(req);
  order.wait = printWait(req);
  JobAnswer a = jobs->submit(std::move(order));

  json::Value reply = json::Value::object();
  switch (a.kind) {
    case JobAnswer::Kind::conflict: return writeJSON(w, 409, errorValue(a.message));
    case JobAnswer::Kind::full: return writeJSON(w, 507, errorValue(a.message));
    case JobAnswer::Kind::broken: return writeJSON(w, 500, errorValue(a.message));
    case JobAnswer::Kind::repeat: {
      // What became of it, as it stands; nothing is printed again.
      reply = jobValue(a.record);
      reply.set("repeat", json::Value::fromBool(true));
      reply.set("outcome", json::Value::fromString(std::string(outcomeOf(a.record.State))));
      const int status = statusOf(a.record.State);
      if (status == 502)
        reply.set("error", json::Value::fromString(a.record.Reason.empty() ? std::string(jobStateName(a.record.State))
                                                                           : a.record.Reason));
      else
        reply.set("ok", json::Value::fromBool(true));
      return writeJSON(w, status, reply);
    }
    case JobAnswer::Kind::held:
      reply.set("ok", json::Value::fromBool(true));
      reply.set("outcome", json::Value::fromString("held"));
      reply.set("job", json::Value::fromString(a.record.Job));
      if (!a.record.Reason.empty()) reply.set("reason", json::Value::fromString(a.record.Reason));
      return writeJSON(w, 202, reply);
    case JobAnswer::Kind::done: break;
  }
  if (!a.record.Job.empty()) reply.set("job", json::Value::fromString(a.record.Job));
  if (!confirm) {
    // A plain print's outcome: sent, or failed with whether some of it may
    // have gone out (nothing sent: the page may ask again under its id).
    reply.set("outcome", json::Value::fromString(std::string(outcomeName(a.result.outcome))));
    if (a.error) {
      reply.set("error", json::Value::fromString(*a.error));
      reply.set("sent", json::Value::fromBool(a.result.sent));
      return writeJSON(w, 502, reply);
    }
    reply.set("ok", json::Value::fromBool(true));
    return writeJSON(w, 200, reply);
  }
  writeOutcome(w, reply, a.result);
}

struct KeptJobs {
  // Given up last: the keeper and the store are gone before another helper
  // may open the store.
  std::unique_ptr<FileLock> lock;
  JobStore store;
  std::optional<JobKeeper> keeper;
  KeptJobs(std::unique_ptr<FileLock> hold, const std::string& folder, std::function<void(std::string_view)> log)
      : lock(std::move(hold)), store(folder, JobStoreLimits{}, std::move(log)) {}
};

// The hold that makes one process the keeper of the store: beside the
// folder, so that the store never sees it as a file of its own.
std::string keeperLock(const std::string& folder) { return folder + ".lock"; }

enum class Opened { kept, busy, failed };

Opened openKept(const std::string& folder, const PrintOps& ops, const std::function<void(std::string_view)>& log,
                std::shared_ptr<JobKeeper>& out, std::string* why = nullptr) {
  if (folder.empty() || !isAbsolutePath(folder)) {
    if (log) log("print jobs are not kept: this user has no data folder");
    if (why) *why = std::string(noKeptJobs) + ": this user has no data folder";
    return Opened::failed;
  }
  (void)makePrivateDirs(parentPath(folder));
  Error unusable;
  auto hold = tryLockFile(keeperLock(folder), &unusable);
  if (!hold && unusable) {
    // Not another helper: a hold file that cannot be opened (another
    // owner, wrong modes) keeps every start from keeping jobs until fixed.
    if (log) log("print jobs are not kept: " + *unusable);
    if (why) *why = std::string(noKeptJobs) + ": " + *unusable;
    return Opened::failed;
  }
  if (!hold) return Opened::busy;
  auto kept = std::make_shared<KeptJobs>(std::move(hold), folder, log);
  using namespace std::chrono;
  const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (Error e = kept->store.open(now)) {
    if (log) log("print jobs are not kept: " + *e);
    if (why) *why = std::string(noKeptJobs) + ": " + *e;
    return Opened::failed;
  }
  kept->keeper.emplace(kept->store, keeperPrintOf(ops));
  out = std::shared_ptr<JobKeeper>(kept, &*kept->keeper);
  return Opened::kept;
}

// The kept jobs of a helper that may have to wait for them. While a newer
// helper takes over, the leaving one keeps the store until it has answered
// its last request (a held slip it takes in is written to the store on its
// way out); two keepers of one store would each print what the other holds.
// So the store is opened once the leaving helper has let go of it, and a
// request that needs it waits for that.
class JobsWhenFree {
 public:
  JobsWhenFree(std::string folder, PrintOps ops, std::function<void(std::string_view)> log) {
    std::shared_ptr<JobKeeper> kept;
    std::string why;
    Opened first = openKept(folder, ops, log, kept, &why);
    if (first != Opened::busy) {
      keeper_ = std::move(kept);
      unavailable_ = std::move(why);
      settled_ = true;
      return;
    }
    if (log) log("print jobs: another helper keeps them; they are taken over once it lets go");
    try {
      opener_ = std::thread([this, folder, ops, log] {
        std::unique_lock<std::mutex> l(m_);
        while (!stopping_) {
          if (cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return stopping_; })) break;
          l.unlock();
          std::shared_ptr<JobKeeper> opened;
          std::string reason;
          Opened o = openKept(folder, ops, log, opened, &reason);
          l.lock();
          if (stopping_) break;  // leaving: the store opened just now goes with `opened`
          if (o != Opened::busy) {
            keeper_ = std::move(opened);
            unavailable_ = std::move(reason);
            settled_ = true;
            cv_.notify_all();
            break;
          }
        }
      });
    } catch (...) {
      // No thread to wait with (a PC short of memory): this helper serves
      // without kept jobs rather than end.
      if (log) log("print jobs are not kept: no thread to wait for the other helper");
      unavailable_ = std::string(noKeptJobs) + ": no thread to wait for the other print helper";
      settled_ = true;
    }
  }
  ~JobsWhenFree() {
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (opener_.joinable()) opener_.join();
  }
  JobsWhenFree(const JobsWhenFree&) = delete;
  JobsWhenFree& operator=(const JobsWhenFree&) = delete;

  // The keeper, waiting at most `wait` for the store to be free; without
  // it, why.
  JobsNow get(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> l(m_);
    if (!settled_ && waiting_ >= maxWaiting) return {nullptr, std::string(manyWaiting)};
    ++waiting_;
    cv_.wait_for(l, wait, [this] { return settled_; });
    --waiting_;
    if (!settled_) return {nullptr, std::string(handingOver)};
    return {keeper_, unavailable_};
  }

  // This helper is asked to leave: its workers end after the slip in hand,
  // and a store not yet taken over is left to the newer helper.
  void leave() {
    std::shared_ptr<JobKeeper> kept;
    {
      std::lock_guard<std::mutex> l(m_);
      kept = keeper_;
      if (!settled_) {
        stopping_ = true;
        settled_ = true;
        unavailable_ = std::string(leaving);
      }
    }
    cv_.notify_all();
    if (kept) kept->stop();
  }

  static constexpr std::string_view leaving =
      "this print helper is leaving for a newer one, which keeps the print jobs; ask again in a few seconds";
  // Said while the leaving helper still keeps the store.
  static constexpr std::string_view handingOver =
      "another print helper is still handing over the kept print jobs; ask again in a few seconds";
  static constexpr std::string_view manyWaiting =
      "another print helper is still handing over the kept print jobs, and many prints wait for them "
      "already; ask again in a few seconds";
  // Requests that wait for the store at once: each holds a connection's
  // place for as long as the wait, and the server has 64; the rest are
  // refused at once, so that /ping and plain prints keep their places.
  static constexpr std::size_t maxWaiting = 16;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool settled_ = false;
  std::size_t waiting_ = 0;
  std::shared_ptr<JobKeeper> keeper_;
  std::string unavailable_;
  std::thread opener_;
};

// How long a print that needs the kept jobs waits for a leaving helper to
// let go of them: longer than that helper's last print may take (a held
// spooler print replies within 44 s; its keeper's worker ends after the
// slip it prints), so that a print is never refused for a takeover.
constexpr std::chrono::seconds jobsPrintWait{60};
// /jobs only reads them: it says soon that they are not yet free.
constexpr std::chrono::seconds jobsReadWait{2};

}  // namespace

std::shared_ptr<JobKeeper> keepJobs(const std::string& folder, const PrintOps& ops,
                                    std::function<void(std::string_view)> log) {
  std::shared_ptr<JobKeeper> kept;
  if (openKept(folder, ops, log, kept) == Opened::busy && log)
    log("print jobs are not kept: another helper keeps them");
  return kept;
}

void handleJobs(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed, JobKeeper* jobs,
                std::string_view unavailable) {
  const bool go = allowOrigin(w, r, allowed);
  if (w.status != 403) w.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  if (!go) return;
  // Never "no such job" or an empty list for jobs that may be kept.
  if (!jobs && !unavailable.empty()) return writeJSON(w, 503, errorValue(unavailable));
  std::string_view target = r.target;
  std::size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  bool bad = false;
  auto id = queryValue(query, "job", bad);
  if (bad || (id && !validJobId(*id))) return writeJSON(w, 400, errorValue("bad request"));
  if (r.method == "DELETE") {
    if (!id) return writeJSON(w, 400, errorValue("bad request"));
    JobRecord record;
    Error why;
    switch (jobs ? jobs->cancel(*id, record, &why) : JobKeeper::Canceled::unknown) {
      case JobKeeper::Canceled::unknown: return writeJSON(w, 404, errorValue("no such job"));
      case JobKeeper::Canceled::unwritten: {
        json::Value v = jobValue(record);
        v.set("error", json::Value::fromString("the job could not be canceled: " + why.value_or("")));
        return writeJSON(w, 500, v);
      }
      case JobKeeper::Canceled::notHeld: {
        json::Value v = jobValue(record);
        v.set("error", json::Value::fromString("only a held job can be canceled"));
        return writeJSON(w, 409, v);
      }
      case JobKeeper::Canceled::done: return writeJSON(w, 200, jobValue(record));
    }
  }
  if (r.method != "GET" && r.method != "HEAD") return writeJSON(w, 405, errorValue("GET or DELETE only"));
  if (id) {
    auto record = jobs ? jobs->find(*id) : std::nullopt;
    if (!record) return writeJSON(w, 404, errorValue("no such job"));
    return writeJSON(w, 200, jobValue(*record));
  }
  json::Value list = json::Value::array();
  // The newest thousand: as many as a shop's day holds, in a reply of a
  // few hundred KiB at most.
  if (jobs)
    for (const JobRecord& rec : jobs->list()) {
      if (list.items.size() == 1000) break;
      list.items.push_back(jobValue(rec));
    }
  json::Value v = json::Value::object();
  v.set("jobs", std::move(list));
  writeJSON(w, 200, v);
}

void HelperResponse::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers)
    if (equalAsciiFold(n, name)) {
      v = value;
      return;
    }
  headers.emplace_back(std::string(name), std::string(value));
}

namespace {

// Questions left hanging by one bound spooler, and those running.
struct Stuck {
  std::mutex mutex;
  std::condition_variable freed;  // a running call ended
  std::size_t count = 0;
  std::size_t running = 0;  // on threads of their own, left hanging or not
};

// Under the lock: a place among the running calls, waited for until
// `until`; false at the cap of calls left hanging or when none freed in time.
bool takePlace(std::unique_lock<std::mutex>& lock, Stuck& stuck, const SpoolerBound& bound,
               std::chrono::steady_clock::time_point until) {
  auto full = [&] { return stuck.count >= bound.maxStuck; };
  if (!stuck.freed.wait_until(lock, until, [&] { return full() || stuck.running < bound.maxRunning; }) || full())
    return false;
  ++stuck.running;
  return true;
}

// Under the lock: the place of a call that ended (or never started).
void leavePlace(Stuck& stuck) {
  --stuck.running;
  stuck.freed.notify_all();
}

// Runs `ask` on a thread of its own and waits `bound.wait` for its answer;
// nothing when the wait ran out, the stuck questions are at their cap, or no
// thread could be had.
template <class T>
std::optional<T> askBounded(std::function<T()> ask, const SpoolerBound& bound, const std::shared_ptr<Stuck>& stuck) {
  struct Answer {
    std::condition_variable done;
    std::optional<T> value;
    bool finished = false;
    bool abandoned = false;
  };
  const auto asked = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(stuck->mutex);
    if (!takePlace(lock, *stuck, bound, asked + bound.wait)) return std::nullopt;
  }
  std::shared_ptr<Answer> answer;
  try {
    answer = std::make_shared<Answer>();
    std::thread([answer, stuck, ask = std::move(ask)] {
      std::optional<T> value;
      try {
        value = ask();
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(stuck->mutex);
      answer->value = std::move(value);
      answer->finished = true;
      if (answer->abandoned) --stuck->count;
      leavePlace(*stuck);
      answer->done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(stuck->mutex);
    leavePlace(*stuck);
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(stuck->mutex);
  if (answer->done.wait_until(lock, asked + bound.wait, [&] { return answer->finished; }))
    return std::move(answer->value);
  answer->abandoned = true;
  ++stuck->count;
  return std::nullopt;
}

std::string seconds(std::chrono::milliseconds d) { return std::to_string((d.count() + 999) / 1000) + " s"; }

std::string noAnswerText(const SpoolerBound& bound) {
  return "the spooler did not answer within " + seconds(bound.wait);
}

// Runs a spooler print on a thread of its own. The request waits
// `bound.wait` for the slip to begin going out and then `bound.wait` +
// `confirmWait` for the print's end. Whether the slip may still begin is
// decided under the stuck questions' lock, by the print at its gate and by
// the request when it stops waiting, so the answer never says less than
// what happened: given up before the gate, the print sends nothing; after
// it, the slip may have printed.
// `mayStart`, the caller's own gate, is asked at the print's gate under that
// lock, so only while the request still waits.
PrintResult printBounded(std::function<PrintResult(const SendGate&)> print, const std::string& printer,
                         std::chrono::milliseconds confirmWait, const SpoolerBound& bound,
                         const std::shared_ptr<Stuck>& stuck, SendGate mayStart = {}) {
  struct Run {
    std::condition_variable changed;
    std::optional<PrintResult> result;
    bool started = false;
    bool finished = false;
    bool abandoned = false;
  };
  const std::string q = quoteText(printer);
  const PrintResult notSent{Outcome::failed, "printer " + q + ": nothing was sent (" + noAnswerText(bound) + ")",
                            false};
  using clock = std::chrono::steady_clock;
  const auto asked = clock::now();
  {
    std::unique_lock<std::mutex> lock(stuck->mutex);
    if (!takePlace(lock, *stuck, bound, asked + bound.wait)) return notSent;
  }
  std::shared_ptr<Run> run;
  try {
    run = std::make_shared<Run>();
    std::thread([run, stuck, print = std::move(print), mayStart = std::move(mayStart)] {
      SendGate gate = [run, stuck, &mayStart] {
        std::lock_guard<std::mutex> lock(stuck->mutex);
        if (run->abandoned || (mayStart && !mayStart())) return false;
        run->started = true;
        run->changed.notify_all();
        return true;
      };
      std::optional<PrintResult> result;
      try {
        result = print(gate);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(stuck->mutex);
      if (!result)
        result = run->started ? PrintResult{Outcome::unknown, "printing stopped halfway", true}
                              : PrintResult{Outcome::failed, "printing failed before anything was sent", false};
      run->result = std::move(result);
      run->finished = true;
      if (run->abandoned) --stuck->count;
      leavePlace(*stuck);
      run->changed.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(stuck->mutex);
    leavePlace(*stuck);
    return {Outcome::failed, "printer " + q + ": nothing was sent (no thread to print on)", false};
  }
  std::unique_lock<std::mutex> lock(stuck->mutex);
  run->changed.wait_until(lock, asked + bound.wait, [&] { return run->finished || run->started; });
  if (!run->finished && run->started) {
    const auto end = clock::now() + bound.wait +
                     std::clamp(confirmWait, std::chrono::milliseconds(0), std::chrono::milliseconds(maxConfirmWait));
    run->changed.wait_until(lock, end, [&] { return run->finished; });
  }
  if (run->finished) return std::move(*run->result);
  run->abandoned = true;
  ++stuck->count;
  if (!run->started) return notSent;
  return {Outcome::unknown,
          "printer " + q + ": the spooler stopped answering once the slip began going to it (no answer within " +
              seconds(bound.wait) + "): it may have printed",
          true};
}

}  // namespace

SpoolerPrints spoolerPrints() {
  return {[](const std::string& printer, std::string_view data, const SendGate& mayStart) {
            return rawPrint(printer, data, mayStart);
          },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait,
             const SendGate& mayStart) { return rawPrintConfirmed(printer, data, wait, mayStart); }};
}

PrintOps boundSpooler(PrintOps ops, SpoolerBound bound, SpoolerPrints prints) {
  auto stuck = std::make_shared<Stuck>();
  auto list = std::move(ops.listPrinters);
  ops.listPrinters = [list, bound, stuck]() -> PrinterList {
    if (auto answer = askBounded<PrinterList>(list, bound, stuck)) return std::move(*answer);
    return {{}, "could not list printers (" + noAnswerText(bound) + ")"};
  };
  auto status = std::move(ops.printerStatus);
  ops.printerStatus = [status, bound, stuck](const std::string& printer) -> PrinterStatus {
    if (auto answer = askBounded<PrinterStatus>([status, printer] { return status(printer); }, bound, stuck))
      return std::move(*answer);
    return {"printer " + quoteText(printer) + " could not be looked up (" + noAnswerText(bound) + ")",
            Readiness::unknown,
            {}};
  };
  // The slip goes with the print's thread: the request's copy may be gone
  // before a print it gave up on ends.
  if (auto plain = prints.rawPrint)
    ops.rawPrint = [plain, bound, stuck](const std::string& printer, std::string_view data) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded(
          [plain, printer, slip](const SendGate& mayStart) { return plainResult(plain(printer, *slip, mayStart)); },
          printer, {}, bound, stuck);
    };
  if (auto confirmed = prints.rawPrintConfirmed)
    ops.rawPrintConfirmed = [confirmed, bound, stuck](const std::string& printer, std::string_view data,
                                                      std::chrono::milliseconds wait) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded([confirmed, printer, slip,
                           wait](const SendGate& mayStart) { return confirmed(printer, *slip, wait, mayStart); },
                          printer, wait, bound, stuck);
    };
  // The kept jobs' prints: the keeper's gate behind the bound's.
  if (auto plain = prints.rawPrint)
    ops.gated.rawPrint = [plain, bound, stuck](const std::string& printer, std::string_view data,
                                               const SendGate& keep) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded(
          [plain, printer, slip](const SendGate& mayStart) {
            return plainResult([&](const SendGate& gate) { return plain(printer, *slip, gate); }, mayStart);
          },
          printer, {}, bound, stuck, keep);
    };
  if (auto confirmed = prints.rawPrintConfirmed)
    ops.gated.rawPrintConfirmed = [confirmed, bound, stuck](const std::string& printer, std::string_view data,
                                                            std::chrono::milliseconds wait, const SendGate& keep) {
      auto slip = std::make_shared<const std::string>(data);
      return printBounded([confirmed, printer, slip,
                           wait](const SendGate& mayStart) { return confirmed(printer, *slip, wait, mayStart); },
                          printer, wait, bound, stuck, keep);
    };
  return ops;
}

KeeperPrint keeperPrintOf(const PrintOps& ops) {
  KeeperPrint p = ops.gated;
  p.printerStatus = ops.printerStatus;
  p.tcpStatus = ops.tcpStatus;
  const PrintResult refused{Outcome::failed, "the slip was not sent", false};
  if (!p.rawPrintConfirmed && ops.rawPrintConfirmed)
    p.rawPrintConfirmed = [f = ops.rawPrintConfirmed, refused](const std::string& printer, std::string_view data,
                                                               std::chrono::milliseconds wait,
                                                               const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : f(printer, data, wait);
    };
  if (!p.sendTCPConfirmed && ops.sendTCPConfirmed)
    p.sendTCPConfirmed = [f = ops.sendTCPConfirmed, refused](std::string_view ip, std::int64_t port,
                                                             std::string_view data, std::chrono::milliseconds wait,
                                                             const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : f(ip, port, data, wait);
    };
  if (!p.rawPrint && ops.rawPrint)
    p.rawPrint = [f = ops.rawPrint, refused](const std::string& printer, std::string_view data,
                                             const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : f(printer, data);
    };
  if (!p.sendTCP && ops.sendTCP)
    p.sendTCP = [f = ops.sendTCP, refused](std::string_view ip, std::int64_t port, std::string_view data,
                                           const SendGate& mayStart) {
      return mayStart && !mayStart() ? refused : plainResult(f(ip, port, data));
    };
  return p;
}

PrintOps printOps() {
  return boundSpooler(
      PrintOps{
          [] { return listPrinters(); },
          [](const std::string& printer, std::string_view data) { return plainResult(rawPrint(printer, data)); },
          [](std::string_view ip, std::int64_t port, std::string_view data) { return sendTCP(ip, port, data); },
          [](const std::string& printer) { return printerStatus(printer); },
          [](std::string_view ip, std::int64_t port) { return tcpStatus(ip, port); },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait) {
            return rawPrintConfirmed(printer, data, wait);
          },
          [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait) {
            return sendTCPConfirmed(ip, port, data, wait);
          },
          KeeperPrint{{},
                      {},
                      {},
                      [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait,
                         const SendGate& mayStart) { return sendTCPConfirmed(ip, port, data, wait, mayStart); },
                      {},
                      [](std::string_view ip, std::int64_t port, std::string_view data, const SendGate& mayStart) {
                        return sendTCPPlain(ip, port, data, mayStart);
                      }}},
      {}, spoolerPrints());
}

std::vector<std::string> helperOrigins(const std::string& home) {
  std::vector<std::string> origins;
  auto text = readFile(helperSettings(home));
  if (!text) return origins;
  auto value = json::parse(*text);
  if (!value || !value->isObject()) return origins;
  // A wrong type leaves the list as it is: empty, or with "" for non-texts.
  json::decodeRecord(*value, {{"origins", &origins}});
  return origins;
}

bool originOK(std::string_view origin, const std::vector<std::string>& allowed) {
  if (origin.empty()) return false;
  for (std::string_view entry : allowed) {
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (!entry.empty() && equalFold(entry, origin)) return true;
  }
  auto host = urlHostName(origin);
  if (!host) return false;
  if (*host == "localhost") return true;
  auto ip = parseIP(*host);
  return ip && localAddress(*ip);
}

bool allowOrigin(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed) {
  std::string origin = r.origin.value_or(std::string());
  if (!originOK(origin, allowed)) {
    refuse(w);
    return false;
  }
  w.set("Access-Control-Allow-Origin", origin);
  w.set("Vary", "Origin");
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Allow-Headers", "Content-Type");
  w.set("Access-Control-Allow-Private-Network", "true");
  w.set("Content-Type", "application/json");
  if (r.method == "OPTIONS") {
    w.status = 204;
    w.body.clear();
    return false;
  }
  return true;
}

void writeJSON(HelperResponse& w, int status, const json::Value& v) {
  w.status = status;
  w.body = json::write(v);
  w.body += '\n';
}

void handlePing(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                const PrintOps& ops) {
  if (!allowOrigin(w, r, allowed)) return;
  PrinterList list = ops.listPrinters();
  json::Value reply = json::Value::object();
  reply.set("app", json::Value::fromString("kelmor-print"));
  // "version" is the interface's and stays; "build" says which build serves,
  // so that a newer one can tell an older one apart.
  reply.set("build", json::Value::fromString(productBuild()));
  reply.set("version", json::Value::fromString("1.0.0"));
  json::Value printers = json::Value::array();
  if (list.error) {
    reply.set("error", json::Value::fromString(*list.error));
  } else {
    for (auto& name : list.names) printers.items.push_back(json::Value::fromString(std::move(name)));
  }
  reply.set("printers", std::move(printers));
  writeJSON(w, 200, reply);
}

namespace {

void printWithJobs(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                   const PrintOps& ops, const std::function<JobsNow()>& jobs) {
  if (!allowOrigin(w, r, allowed)) return;
  if (r.method != "POST") return writeJSON(w, 405, errorValue("POST only"));

  // One pass over the body, which ends at the first complete value: the
  // reply goes out then, whatever else the sender holds back.
  PrintRequest req = decodePrintRequest(r.readBody, maxPrintBody);
  // From here on the request is the route's work, under the limits of
  // printing; one whose time ran out while its body came is not printed.
  if (!r.beginWork()) return;
  if (!req.ok) return writeJSON(w, 400, errorValue("bad request"));
  if (!req.Data || req.Data->empty()) return writeJSON(w, 400, errorValue("nothing to print"));
  const std::string& data = *req.Data;
  const std::string& ip = req.IP;
  const std::string& printer = req.Printer;
  const std::int64_t port = req.Port;

  if (req.Job || req.Hold) {
    JobsNow kept = jobs ? jobs() : JobsNow{};
    return writeKept(w, req, ops, kept.keeper.get(), kept.unavailable);
  }
  if (req.Confirm) return writeConfirmed(w, req, ops);

  PrintResult done;
  if (!ip.empty())
    done = plainResult(ops.sendTCP(ip, port == 0 ? 9100 : port, data));
  else if (!printer.empty())
    done = ops.rawPrint(printer, data);
  else
    done = {Outcome::failed, "choose a printer", false};
  // Unknown is no success: the page is told what may have happened.
  if (done.outcome != Outcome::sent && done.outcome != Outcome::printed)
    return writeJSON(w, 502, errorValue(done.reason));
  json::Value ok = json::Value::object();
  ok.set("ok", json::Value::fromBool(true));
  writeJSON(w, 200, ok);
}

}  // namespace

void handlePrint(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                 const PrintOps& ops, const std::function<std::shared_ptr<JobKeeper>()>& jobs) {
  printWithJobs(w, r, allowed, ops, [&] { return JobsNow{jobs ? jobs() : nullptr, {}}; });
}

void handleStatus(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                  const PrintOps& ops) {
  if (!allowOrigin(w, r, allowed)) return;
  std::string_view target = r.target;
  std::size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  bool bad = false;
  auto printer = queryValue(query, "printer", bad);
  auto ip = queryValue(query, "ip", bad);
  auto portText = queryValue(query, "port", bad);
  std::optional<std::int64_t> port = 9100;
  if (portText && !portText->empty()) port = wholeNumber(*portText);
  if (bad || !port) return writeJSON(w, 400, errorValue("bad request"));

  // The same choice as printing: the address wins over the printer's name.
  PrinterStatus status;
  if (ip && !ip->empty())
    status = ops.tcpStatus(*ip, *port == 0 ? 9100 : *port);
  else if (printer && !printer->empty())
    status = ops.printerStatus(*printer);
  else
    status.error = "choose a printer";
  if (status.error) return writeJSON(w, 502, errorValue(*status.error));
  json::Value reply = json::Value::object();
  reply.set("state", json::Value::fromString(std::string(readinessName(status.state))));
  if (!status.reason.empty()) reply.set("reason", json::Value::fromString(status.reason));
  writeJSON(w, 200, reply);
}

namespace {
// The kept jobs for a print (true) or for /jobs (false).
using JobsFor = std::function<JobsNow(bool printing)>;
HelperHandler routes(std::vector<std::string> allowed, PrintOps ops, JobsFor jobs);
}  // namespace

HelperHandler helperService(const std::string& home, std::function<void()>* leave) {
  PrintOps ops = printOps();
  auto jobs = std::make_shared<JobsWhenFree>(jobsFolder(), ops, [home](std::string_view line) { logLine(home, line); });
  if (leave) *leave = [jobs] { jobs->leave(); };
  return routes(helperOrigins(home), std::move(ops),
                [jobs](bool printing) { return jobs->get(printing ? jobsPrintWait : jobsReadWait); });
}

HelperHandler helperHandler(std::vector<std::string> allowed, PrintOps ops, std::shared_ptr<JobKeeper> jobs) {
  return routes(std::move(allowed), std::move(ops), [jobs](bool) { return JobsNow{jobs, {}}; });
}

namespace {

HelperHandler routes(std::vector<std::string> allowed, PrintOps ops, JobsFor jobs) {
  struct Shared {
    std::vector<std::string> origins;
    PrintOps printWith;
    JobsFor jobs;
  };
  auto shared = std::make_shared<const Shared>(Shared{std::move(allowed), std::move(ops), std::move(jobs)});
  return [shared](HelperResponse& w, const HelperRequest& r) {
    std::string_view target = r.target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    auto path = percentDecode(rawPath);
    if (!path || path->empty() || path->front() != '/') {
      w.status = 400;
      w.headers.clear();
      w.set("Content-Type", "text/plain; charset=utf-8");
      w.body = "400 Bad Request";
      return;
    }
    std::string clean = cleanPath(*path);
    if (clean != *path) {
      std::string location = percentEncodePath(clean);
      if (!query.empty()) location += "?" + std::string(query);
      w.status = 301;
      w.set("Location", location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
    const auto& [origins, printWith, kept] = *shared;
    if (clean == "/ping") return handlePing(w, r, origins, printWith);
    if (clean == "/print") return printWithJobs(w, r, origins, printWith, [&] { return kept(true); });
    if (clean == "/jobs") {
      JobsNow now = kept(false);
      return handleJobs(w, r, origins, now.keeper.get(), now.unavailable);
    }
    if (clean == "/status") return handleStatus(w, r, origins, printWith);
    w.status = 404;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.body = "404 page not found\n";
  };
}

}  // namespace

}  // namespace kc
