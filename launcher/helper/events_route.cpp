// GET /events: the pages' stream of what changed.
#include <algorithm>

#include "address.h"
#include "helper.h"
#include "routes.h"
#include "text.h"

namespace kc {

namespace {

// "A.B.C.D:PORT" as printing takes it; nothing when it is not of that form.
std::optional<PrinterKey> netKey(std::string_view s) {
  // Splits at the last colon, so the address is everything before it; a colon at the very start
  // means there is no address.
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The address part must be accepted by parseIPv4; host names are refused here.
  if (!parseIPv4(s.substr(0, colon))) return std::nullopt;
  // A network key has an empty first field, the address as written, and the port as a number.
  return PrinterKey{{}, std::string(s.substr(0, colon)), std::stoll(std::string(port))};
}

// Longer than any printer name a spooler gives.
constexpr std::size_t maxPrinterName = 2048;

}  // namespace

void handleEvents(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                  const PrintOps& ops, EventHub* events) {
  // The origin gate comes first, so a page from a refused origin learns nothing about the query.
  if (!allowOrigin(w, r, allowed)) return;
  if (r.method != "GET") return writeJSON(w, 405, errorValue("GET only"));
  std::string_view target = r.target;
  std::size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  bool bad = false;
  std::vector<std::string> printers = queryValues(query, "printer", bad);
  std::vector<std::string> nets = queryValues(query, "net", bad);
  // An undecodable value or more than maxWatched printer and net values together is refused before
  // any printer list is read.
  if (bad || printers.size() + nets.size() > maxWatched) return writeJSON(w, 400, errorValue("bad request"));

  std::vector<PrinterKey> keys;
  // Duplicates are dropped, so "?net=A&net=A" watches one key.
  auto add = [&](PrinterKey k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  };
  // The same rules as printing, and the same messages.
  for (const std::string& n : nets) {
    auto key = netKey(n);
    if (!key) return writeJSON(w, 400, errorValue("bad request"));
    if (!privateIP(key->ip)) return writeJSON(w, 502, errorValue(key->ip + " is not a local network address"));
    if (key->port < 9100 || key->port > 9109)
      return writeJSON(w, 502, errorValue("port " + std::to_string(key->port) + ": printers use 9100"));
    add(std::move(*key));
  }
  if (!printers.empty()) {
    // The spooler is asked only when names were given, and only once for all of them.
    PrinterList list = ops.listPrinters();
    for (const std::string& p : printers) {
      if (p.empty()) return writeJSON(w, 400, errorValue("bad request"));
      if (list.error) return writeJSON(w, 502, errorValue(*list.error));
      // An overlong name is refused without searching; the message quotes at most its first 200
      // bytes.
      if (p.size() > maxPrinterName || std::find(list.names.begin(), list.names.end(), p) == list.names.end())
        return writeJSON(w, 502, errorValue("printer " + quoteText(p.substr(0, 200)) + " not found on this computer"));
      add(PrinterKey{p, {}, 0});
    }
  }
  // The missing hub is reported only after the query is checked, so a bad query still gets 400
  // rather than 503.
  if (!events) return writeJSON(w, 503, errorValue("events are not available on this computer"));
  std::string refused;
  auto stream = events->open(keys, refused);
  if (!stream) {
    // The hub refuses when streams or watched printers are at their limit, and the page is told to
    // try again later.
    w.set("Retry-After", "5");
    return writeJSON(w, 503, errorValue(refused));
  }
  w.status = 200;
  w.set("Content-Type", "text/event-stream");
  w.set("Cache-Control", "no-store");
  // The stream supplies everything after the head, so no body is sent with it.
  w.body.clear();
  w.stream = std::move(stream);
}

}  // namespace kc
