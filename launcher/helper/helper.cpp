#include "helper.h"

#include <algorithm>

#include "build.h"
#include "install.h"
#include "text.h"

namespace kc {

namespace {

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

}  // namespace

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

HelperHandler helperService(const std::string& home) {
  PrintOps ops = printOps();
  auto jobs = std::make_shared<JobsWhenFree>(jobsFolder(), ops, [home](std::string_view line) { logLine(home, line); });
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
