#include "helper.h"

#include <algorithm>

#include "address.h"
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

}  // namespace

void HelperResponse::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers)
    if (equalAsciiFold(n, name)) {
      v = value;
      return;
    }
  headers.emplace_back(std::string(name), std::string(value));
}

PrintOps printOps() {
  return {[] { return listPrinters(); },
          [](const std::string& printer, std::string_view data) { return rawPrint(printer, data); },
          [](std::string_view ip, std::int64_t port, std::string_view data) { return sendTCP(ip, port, data); },
          [](const std::string& printer) { return printerStatus(printer); },
          [](std::string_view ip, std::int64_t port) { return tcpStatus(ip, port); },
          [](const std::string& printer, std::string_view data, std::chrono::milliseconds wait) {
            return rawPrintConfirmed(printer, data, wait);
          },
          [](std::string_view ip, std::int64_t port, std::string_view data, std::chrono::milliseconds wait) {
            return sendTCPConfirmed(ip, port, data, wait);
          }};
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

void handlePrint(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                 const PrintOps& ops) {
  if (!allowOrigin(w, r, allowed)) return;
  if (r.method != "POST") return writeJSON(w, 405, errorValue("POST only"));

  // One pass over the body, which ends at the first complete value: the
  // reply goes out then, whatever else the sender holds back.
  PrintRequest req = decodePrintRequest(r.readBody, maxPrintBody);
  if (!req.ok) return writeJSON(w, 400, errorValue("bad request"));
  if (!req.Data || req.Data->empty()) return writeJSON(w, 400, errorValue("nothing to print"));
  const std::string& data = *req.Data;
  const std::string& ip = req.IP;
  const std::string& printer = req.Printer;
  const std::int64_t port = req.Port;

  if (req.Confirm) return writeConfirmed(w, req, ops);

  Error failed;
  if (!ip.empty())
    failed = ops.sendTCP(ip, port == 0 ? 9100 : port, data);
  else if (!printer.empty())
    failed = ops.rawPrint(printer, data);
  else
    failed = "choose a printer";
  if (failed) return writeJSON(w, 502, errorValue(*failed));
  json::Value ok = json::Value::object();
  ok.set("ok", json::Value::fromBool(true));
  writeJSON(w, 200, ok);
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

HelperHandler helperHandler(std::vector<std::string> allowed, PrintOps ops) {
  auto shared =
      std::make_shared<const std::pair<std::vector<std::string>, PrintOps>>(std::move(allowed), std::move(ops));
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
    const auto& [origins, printWith] = *shared;
    if (clean == "/ping") return handlePing(w, r, origins, printWith);
    if (clean == "/print") return handlePrint(w, r, origins, printWith);
    if (clean == "/status") return handleStatus(w, r, origins, printWith);
    w.status = 404;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.body = "404 page not found\n";
  };
}

}  // namespace kc
