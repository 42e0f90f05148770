// The jobs route: GET /jobs, GET /jobs?job=ID and DELETE /jobs?job=ID (a
// kept job as pages read it is the events' jobValue).
#include "helper.h"
#include "job_store.h"
#include "routes.h"

namespace kc {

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

}  // namespace kc
