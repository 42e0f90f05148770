// The print helper's request handling, from the router on, with print
// functions that only record what they were given. The input is the method,
// the request target and the Origin value, each ending in LF (an empty Origin
// line sends no header), then the body in the chunked form of chunks.h.
//
// Every reply must have a status the service uses and the headers its route
// promises; nothing is printed but by a 200 reply of POST /print; no more
// than 4 MiB of the body is read; and the body read whole or in chunks gives
// the same reply and the same print. Apart from the routes, the body's
// record (every member, those that no route uses yet too) read whole and in
// the chunks must be what the tree reader makes of the same text.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "chunks.h"
#include "helper.h"
#include "json.h"
#include "print_request.h"
#include "text.h"

using kc::fuzz::check;

namespace {

// The origins the handler is given; checkReply asks kc::originOK against the same list, so the
// handler and the check agree on which Origin values count as accepted.
const std::vector<std::string> allowed{"https://shop.example.com/", "null", ""};

// What one request left behind: the reply, each print the fake ops recorded in call order, and
// bodyRead, the offset readBody had reached, held against maxPrintBody.
struct Outcome {
  kc::HelperResponse reply;
  std::vector<std::string> printed;  // "printer|data" or "ip:port|data"
  std::size_t bodyRead = 0;
};

// Print operations that record instead of printing, built fresh for each request around its
// Outcome. The printer name "missing" and ports outside 9100 to 9109 fail without recording, so
// the router's error paths are reachable; the plain and confirmed prints share raw and tcp, so
// their records look alike.
kc::PrintOps fakeOps(Outcome& out) {
  auto raw = [&out](const std::string& printer, std::string_view data) -> kc::Error {
    if (printer == "missing") return "printer \"missing\" not found";
    out.printed.push_back(printer + "|" + std::string(data));
    return std::nullopt;
  };
  auto tcp = [&out](std::string_view ip, std::int64_t port, std::string_view data) -> kc::Error {
    if (port < 9100 || port > 9109) return "port " + std::to_string(port) + " is not a printer port";
    out.printed.push_back(std::string(ip) + ":" + std::to_string(port) + "|" + std::string(data));
    return std::nullopt;
  };
  // A confirmed print: printed, or failed with nothing sent as its error says.
  auto confirmed = [](kc::Error e) -> kc::PrintResult {
    if (e) return {kc::Outcome::failed, *e, false};
    return {kc::Outcome::printed, "", false};
  };
  return {
      [] {
        // Names with an ampersand, angle brackets and a multi-byte UTF-8 sequence test escaping in
        // the ping reply; the literal is split after the hex escapes so that the letters after
        // them are not read as more hex digits.
        return kc::PrinterList{{"Kitchen & Bar",
                                "K\xC3\xBC"
                                "che",
                                "<b>"},
                               std::nullopt};
      },
      [raw](const std::string& printer, std::string_view data) { return kc::plainResult(raw(printer, data)); },
      tcp,
      [](const std::string& printer) -> kc::PrinterStatus {
        if (printer == "missing") return {"printer \"missing\" not found", kc::Readiness::unknown, ""};
        // Any printer but "missing" reports not-ready with a reason, never an error.
        return {std::nullopt, kc::Readiness::notReady, "out of paper"};
      },
      [](std::string_view, std::int64_t port) -> kc::PrinterStatus {
        if (port < 9100 || port > 9109)
          return {"port " + std::to_string(port) + " is not a printer port", kc::Readiness::unknown, ""};
        // Any printer port answers with unknown readiness and no error; other ports get the same
        // error text as tcp.
        return {std::nullopt, kc::Readiness::unknown, "the printer does not answer status requests"};
      },
      [raw, confirmed](const std::string& printer, std::string_view data, std::chrono::milliseconds wait) {
        // The handler must keep every confirm wait within 0 to maxConfirmWait before it reaches
        // the print; a wait outside aborts the run.
        check(wait.count() >= 0 && wait <= kc::maxConfirmWait, "a wait outside its bounds", "");
        return confirmed(raw(printer, data));
      },
      [tcp, confirmed](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait) {
        check(wait.count() >= 0 && wait <= kc::maxConfirmWait, "a wait outside its bounds", "");
        return confirmed(tcp(ip, port, data));
      },
      // The kept jobs' prints: the ones above, each behind its gate.
      {}};
}

// One request; `cuts` are the ends of the chunks the body arrives in, or
// empty for the whole body in each read.
Outcome serve(const std::string& method, const std::string& target, const std::optional<std::string>& origin,
              std::string_view body, const std::vector<std::size_t>& cuts) {
  Outcome out;
  kc::HelperRequest r;
  r.method = method;
  r.target = target;
  r.origin = origin;
  std::size_t pos = 0, next = 0;
  // Each call hands out at most n bytes and never past the next cut, as one network read of that
  // chunk. Example: a body of 8 bytes, cuts {3, 6, 8} and n of 100 give reads of 3, 3 and 2, then
  // 0 at the end. Without cuts, end is the body's size and one read can take it all.
  r.readBody = [&](char* buf, std::size_t n) -> std::size_t {
    std::size_t end = body.size();
    while (next < cuts.size() && cuts[next] <= pos) ++next;
    if (next < cuts.size()) end = cuts[next];
    std::size_t k = std::min(n, end - pos);
    body.copy(buf, k, pos);
    pos += k;
    out.bodyRead = pos;
    return k;
  };
  kc::helperHandler(allowed, fakeOps(out))(out.reply, r);
  return out;
}

// Status, headers in order and body flattened into one text, so two replies compare whole and a
// failure shows the full reply.
std::string headerText(const kc::HelperResponse& w) {
  std::string s = std::to_string(w.status);
  for (const auto& [n, v] : w.headers) s += "\n" + n + ": " + v;
  return s + "\n\n" + w.body;
}

bool hasHeader(const kc::HelperResponse& w, std::string_view name) {
  for (const auto& h : w.headers)
    if (h.first == name) return true;
  return false;
}

void checkReply(const Outcome& o, const std::string& method, const std::optional<std::string>& origin) {
  const auto& w = o.reply;
  const std::string shown = headerText(w);
  check(o.bodyRead <= kc::maxPrintBody, "more than 4 MiB of the body was read", shown);
  const bool cors = hasHeader(w, "Access-Control-Allow-Origin");
  // Without the cross-origin headers the reply comes from outside a route, must not have printed,
  // and may only take one of four fixed forms.
  if (!cors) {
    check(o.printed.empty(), "printed without an accepted origin", shown);
    switch (w.status) {
      case 403: {
        using H = std::vector<std::pair<std::string, std::string>>;
        check(w.headers == H{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}} &&
                  w.body == std::string(kc::refusalText) + "\n",
              "the refusal is not as promised", shown);
        // A missing Origin counts as the empty value here; the refusal is wrong for any origin
        // originOK would accept.
        check(!kc::originOK(origin.value_or(""), allowed), "an accepted origin got the refusal", shown);
        return;
      }
      case 404:
        check(w.body == "404 page not found\n" && hasHeader(w, "X-Content-Type-Options"),
              "the 404 reply is not as promised", shown);
        return;
      case 301: check(hasHeader(w, "Location"), "a redirect without a Location", shown); return;
      // A route's own 400 replies are JSON with the cross-origin headers; this plain one comes
      // from outside the routes.
      case 400: check(w.body == "400 Bad Request", "a 400 outside the routes", shown); return;
      default: kc::fuzz::fault("a status the service does not use, or no cross-origin headers", shown);
    }
  }
  // A route's reply to an accepted origin: the six headers in order, nothing else.
  check(origin && kc::originOK(*origin, allowed), "cross-origin headers for an origin that is refused", shown);
  using H = std::vector<std::pair<std::string, std::string>>;
  // The exact six, in this order, with Access-Control-Allow-Origin echoing the request's Origin.
  const H six{{"Access-Control-Allow-Origin", *origin},
              {"Vary", "Origin"},
              {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
              {"Access-Control-Allow-Headers", "Content-Type"},
              {"Access-Control-Allow-Private-Network", "true"},
              {"Content-Type", "application/json"}};
  check(w.headers == six, "the cross-origin headers are not the six promised", shown);
  if (w.status == 204) {
    check(method == "OPTIONS" && w.body.empty() && o.printed.empty(), "a 204 that is no preflight answer", shown);
    return;
  }
  check(method != "OPTIONS", "a preflight not answered with 204", shown);
  check(!w.body.empty() && w.body.back() == '\n', "a JSON reply without its line break", shown);
  auto v = kc::json::parse(w.body);
  // check aborts when the body is not a JSON object, so v is dereferenced below only when it holds
  // one.
  check(v && v->isObject(), "a JSON reply that is no object", shown);
  const auto* ok = v->find("ok");
  const auto* error = v->find("error");
  const auto* app = v->find("app");
  // Replies are told apart by their members: app marks the ping reply, state the status reply, and
  // the rest are print or error replies.
  if (app) {  // /ping
    check(w.status == 200 && app->text == "kelmor-print" && v->find("printers") && o.printed.empty(),
          "the ping reply is not as promised", shown);
    return;
  }
  if (const auto* state = v->find("state")) {  // /status
    check(w.status == 200 && state->kind == kc::json::Value::Kind::String && o.printed.empty(),
          "the status reply is not as promised", shown);
    return;
  }
  // A confirmed print adds its outcome (and, failed, whether anything was sent).
  const auto* outcome = v->find("outcome");
  // With an outcome member, extra equals the member count less one, so the count checks below pass
  // whatever else the reply holds; without one, the reply must hold only its ok or error member.
  const std::size_t extra = outcome ? v->members.size() - 1 : 0;
  switch (w.status) {
    case 200:
      // The data after the first '|' must be non-empty: for "Kitchen|x" the bar is at 7, and 8 is
      // below the size 9.
      check(method == "POST" && ok && ok->kind == kc::json::Value::Kind::Bool && ok->boolean &&
                v->members.size() == 1 + extra && o.printed.size() == 1 &&
                o.printed[0].find('|') + 1 < o.printed[0].size(),
            "a 200 from /print without exactly one print of some data", shown);
      return;
    case 400:
    case 405:
    case 502:
      check(
          error && error->kind == kc::json::Value::Kind::String && v->members.size() == 1 + extra && o.printed.empty(),
          "an error reply is not one error text, or something was printed", shown);
      // A POST may get 400 or 502 but never 405.
      check(w.status != 405 || method != "POST", "POST refused as a wrong method", shown);
      return;
    default: kc::fuzz::fault("a status the service does not use", shown);
  }
}

// Renders a record for failure messages; infinite Wait and Keep are spelled out here rather than
// given to kc::json::number.
std::string recordText(const kc::PrintRequest& r) {
  if (!r.ok) return "bad request";
  return "printer=" + kc::json::quote(r.Printer) + " ip=" + kc::json::quote(r.IP) + " port=" + std::to_string(r.Port) +
         " data=" + (r.Data ? kc::json::quote(*r.Data) : std::string("(not base64)")) +
         " confirm=" + (r.Confirm ? "true" : "false") + " wait=" +
         (std::isfinite(r.Wait) ? kc::json::number(r.Wait)
          : r.Wait > 0          ? "inf"
                                : "-inf") +
         " job=" + (r.Job ? kc::json::quote(*r.Job) : "(none)") + " hold=" + (r.Hold ? "true" : "false") +
         " keep=" + (std::isfinite(r.Keep) ? kc::json::number(r.Keep) : "(infinite)");
}

void checkRecord(const kc::fuzz::Chunked& body) {
  // The reference reads only the first maxPrintBody bytes, the same limit decodePrintRequest is
  // given below.
  const std::string_view text = body.text.substr(0, kc::maxPrintBody);
  auto first = kc::json::parseFirst(text, true);
  kc::PrintRequest tree;
  std::string b64, job;
  // The tree reader: parse the first JSON value, then let decodeRecord fill each field from its
  // key.
  if (first.status == kc::json::ParseStatus::Ok && kc::json::decodeRecord(first.value, {{"printer", &tree.Printer},
                                                                                        {"ip", &tree.IP},
                                                                                        {"port", &tree.Port},
                                                                                        {"b64", &b64},
                                                                                        {"confirm", &tree.Confirm},
                                                                                        {"wait", &tree.Wait},
                                                                                        {"job", &job},
                                                                                        {"hold", &tree.Hold},
                                                                                        {"keep", &tree.Keep}})) {
    tree.ok = true;
    tree.Data = kc::decodeBase64(b64);
    // Job is set only when a member whose key equals "job" ignoring case is a string; absent or of
    // another kind, it stays empty.
    for (const auto& [key, value] : first.value.members)
      if (kc::equalFold(key, "job") && value.kind == kc::json::Value::Kind::String) tree.Job = job;
  } else {
    // A rejected body compares as a default record, dropping anything decodeRecord wrote before it
    // failed.
    tree = kc::PrintRequest{};
  }
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  // Pieces follow the cuts: a text of 5 bytes with lengths {2} gives cuts 2, 4 and 5, and pieces
  // of 2, 2 and 1 bytes.
  for (std::size_t cut : body.cuts()) {
    pieces.push_back(body.text.substr(from, cut - from));
    from = cut;
  }
  const kc::PrintRequest whole = kc::decodePrintRequest({body.text}, kc::maxPrintBody);
  const kc::PrintRequest chunked = kc::decodePrintRequest(pieces, kc::maxPrintBody);
  check(whole == tree, "the body read whole gives another record than the tree reader", recordText(whole),
        recordText(tree));
  check(chunked == tree, "the body read in chunks gives another record than the tree reader", recordText(chunked),
        recordText(tree));
}

bool headerSafe(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Method and target come from a request line split on spaces: neither can be empty or hold a
// space, a control byte or DEL.
bool targetSafe(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view line[3];
  for (auto& l : line) {
    std::size_t lf = in.find('\n');
    // Fewer than three LF-ended lines: nothing to serve, and the input counts as a plain pass.
    if (lf == std::string_view::npos) return 0;
    l = in.substr(0, lf);
    in.remove_prefix(lf + 1);
  }
  // Only what an HTTP parser lets through reaches the router.
  if (!targetSafe(line[0]) || !targetSafe(line[1]) || !headerSafe(line[2])) return -1;
  const std::string method(line[0]), target(line[1]);
  const std::optional<std::string> origin =
      line[2].empty() ? std::nullopt : std::optional<std::string>(std::string(line[2]));
  kc::fuzz::Chunked body(in);
  checkRecord(body);

  Outcome whole = serve(method, target, origin, body.text, {});
  checkReply(whole, method, origin);
  // The same request again with the body in the fuzzer's chunks; its reply and prints must match
  // the whole read's byte for byte.
  Outcome chunked = serve(method, target, origin, body.text, body.cuts());
  check(headerText(whole.reply) == headerText(chunked.reply) && whole.printed == chunked.printed,
        "the body read whole and in chunks gives other replies", headerText(whole.reply), headerText(chunked.reply));
  return 0;
}
