// The print routes: POST /print (plain, confirmed and kept prints) and
// GET /status (whether a printer is ready).
#include <string>
#include <utility>

#include "helper.h"
#include "print.h"
#include "routes.h"

namespace kc {

namespace {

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

}  // namespace kc
