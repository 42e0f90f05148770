// The router (helperHandler, helperService) with the reply and query helpers
// every route shares, and GET /ping; the other routes are print_routes.cpp and
// jobs_routes.cpp.
#include "helper.h"

#include <algorithm>

#include "alerts.h"
#include "build.h"
#include "install.h"
#include "routes.h"
#include "text.h"

namespace kc {

// Builds {"error": message}, the shape of every route's error reply.
json::Value errorValue(std::string_view message) {
  json::Value v = json::Value::object();
  v.set("error", json::Value::fromString(std::string(message)));
  return v;
}

// Resolves "." and ".." and collapses repeated slashes: "/a/./b/../c/" becomes "/a/c/", and a ".."
// at the root is dropped, so "/../x" becomes "/x".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound is inclusive so that the last segment is read even when the path ends without a
  // slash.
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
  // This early return also covers an empty input, before p.back() would read it.
  if (out.empty()) return "/";
  // A trailing slash is kept, so "/a/" and "/a" stay different paths.
  if (p.back() == '/') out += '/';
  return out;
}

// Each '+' becomes a space before percent decoding, so "%2B" stays a plus. A name that cannot be
// decoded is skipped, a value without '=' is empty, and an undecodable value sets `bad` but still
// adds an empty string. Reading stops after `most` matches.
std::vector<std::string> queryValues(std::string_view query, std::string_view key, bool& bad, std::size_t most) {
  std::vector<std::string> out;
  while (!query.empty() && out.size() < most) {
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
    out.push_back(decoded.value_or(std::string()));
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key, bool& bad) {
  // Only the first match is read, so an undecodable later duplicate does not set `bad`.
  std::vector<std::string> first = queryValues(query, key, bad, 1);
  if (first.empty()) return std::nullopt;
  return std::move(first.front());
}

std::optional<std::int64_t> wholeNumber(std::string_view s) {
  // Eighteen digits at most keep n below 10^18, so n * 10 cannot overflow int64; signs and
  // anything else but digits are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Headers are left as they are; only the status and body are replaced.
void writeJSON(HelperResponse& w, int status, const json::Value& v) {
  w.status = status;
  w.body = json::write(v);
  w.body += '\n';
}

void handlePing(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                const PrintOps& ops) {
  if (!allowOrigin(w, r, allowed)) return;
  // A failing printer list still gives 200, with the error beside an empty "printers" array.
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
// The kept jobs for a print (true) or for /jobs (false).
using JobsFor = std::function<JobsNow(bool printing)>;
HelperHandler routes(std::vector<std::string> allowed, PrintOps ops, JobsFor jobs, std::shared_ptr<EventHub> events);
}  // namespace

std::shared_ptr<EventHub> helperEvents(const PrintOps& ops, std::function<void(const PrinterState&)> printerChanged,
                                       std::function<void(const JobRecord&)> jobChanged) {
  EventHub::Options o;
  // The watcher asks about printers with the same calls the routes print with.
  o.ask = {ops.printerStatus, ops.tcpStatus};
  o.printerChanged = std::move(printerChanged);
  o.jobChanged = std::move(jobChanged);
  return std::make_shared<EventHub>(std::move(o));
}

HelperHandler helperService(const std::string& home, std::function<void()>* leave) {
  PrintOps ops = printOps();
  // The tray's menu cancels the waiting slips of a printer: those the
  // kept jobs hold for it when the person confirms.
  auto kept = std::make_shared<std::weak_ptr<JobsWhenFree>>();
  auto alerts = std::make_shared<Alerts>(home, [kept](const PrinterKey& printer) {
    auto jobs = kept->lock();
    // Asks without waiting; when no keeper is at hand, the tray's request cancels nothing.
    auto keeper = jobs ? jobs->get(std::chrono::milliseconds(0)).keeper : nullptr;
    if (!keeper) return;
    for (const JobRecord& r : keeper->list()) {
      JobRecord canceled;
      // Only held jobs for that printer are canceled, and a failed cancel is ignored.
      if (r.State == JobState::held && PrinterKey::of(r) == printer) (void)keeper->cancel(r.Job, canceled);
    }
  });
  auto events = helperEvents(
      ops, [alerts](const PrinterState& s) { alerts->printer(s); }, [alerts](const JobRecord& r) { alerts->job(r); });
  auto jobs = std::make_shared<JobsWhenFree>(
      jobsFolder(), ops, [home](std::string_view line) { logLine(home, line); }, events);
  *kept = jobs;
  if (leave) *leave = [jobs] { jobs->leave(); };
  return routes(
      helperOrigins(home), std::move(ops),
      [jobs](bool printing) { return jobs->get(printing ? jobsPrintWait : jobsReadWait); }, std::move(events));
}

HelperHandler helperHandler(std::vector<std::string> allowed, PrintOps ops, std::shared_ptr<JobKeeper> jobs,
                            std::shared_ptr<EventHub> events) {
  return routes(
      std::move(allowed), std::move(ops),
      [jobs](bool) {
        // The keeper is fixed and there is never an "unavailable" reason; with no keeper, /jobs
        // knows none.
        return JobsNow{jobs, {}};
      },
      std::move(events));
}

namespace {

HelperHandler routes(std::vector<std::string> allowed, PrintOps ops, JobsFor jobs, std::shared_ptr<EventHub> events) {
  struct Shared {
    std::vector<std::string> origins;
    PrintOps printWith;
    JobsFor jobs;
    std::shared_ptr<EventHub> events;
  };
  auto shared =
      std::make_shared<const Shared>(Shared{std::move(allowed), std::move(ops), std::move(jobs), std::move(events)});
  return [shared](HelperResponse& w, const HelperRequest& r) {
    std::string_view target = r.target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    // The path is decoded before it is cleaned, so an encoded ".." is resolved like a plain one.
    auto path = percentDecode(rawPath);
    if (!path || path->empty() || path->front() != '/') {
      w.status = 400;
      // Any headers already set are dropped, so the 400 carries only its content type.
      w.headers.clear();
      w.set("Content-Type", "text/plain; charset=utf-8");
      w.body = "400 Bad Request";
      return;
    }
    std::string clean = cleanPath(*path);
    // A path that is not in clean form is redirected with its query unchanged: "/a/../ping?x=1"
    // gets 301 to "/ping?x=1".
    if (clean != *path) {
      std::string location = percentEncodePath(clean);
      if (!query.empty()) location += "?" + std::string(query);
      w.status = 301;
      w.set("Location", location);
      // Only GET and HEAD replies get the link body.
      if (r.method == "GET" || r.method == "HEAD") {
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
    const auto& [origins, printWith, kept, streams] = *shared;
    if (clean == "/ping") return handlePing(w, r, origins, printWith);
    // A callable is passed rather than the jobs, so the wait for the store happens only when it is
    // called.
    if (clean == "/print") return printWithJobs(w, r, origins, printWith, [&keptFor = kept] { return keptFor(true); });
    if (clean == "/jobs") {
      JobsNow now = kept(false);
      return handleJobs(w, r, origins, now.keeper.get(), now.unavailable);
    }
    if (clean == "/status") return handleStatus(w, r, origins, printWith);
    if (clean == "/events") return handleEvents(w, r, origins, printWith, streams.get());
    // Any other clean path gets 404.
    w.status = 404;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.body = "404 page not found\n";
  };
}

}  // namespace

}  // namespace kc
