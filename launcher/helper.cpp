/*
 * Serves the local print helper's HTTP requests: helperHandler turns the request target into a
 * percent-decoded, cleaned path, redirects any path that cleaning changes, and sends /ping and
 * /print to their handlers. Both handlers first pass allowOrigin, which admits an Origin listed in
 * kelmor-print.json under the home folder (read by helperOrigins) or one whose host is localhost
 * or a local address. allowOrigin also sets the CORS headers and the JSON type that the later
 * reply keeps. Printing goes through PrintOps, which printOps fills with the system's listing, raw
 * printing and TCP sending, so a handler can be given others.
 */
#include "helper.h"

#include <algorithm>

namespace kc {

namespace {

// Simple case folding, enough for the scripts that host names are written in.
char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c == 0x212A) return 'k';     // KELVIN SIGN
  if (c == 0x017F) return 's';     // LATIN SMALL LETTER LONG S
  if (c == 0x212B) return 0xE5;    // ANGSTROM SIGN
  if (c == 0x00B5) return 0x3BC;   // MICRO SIGN
  if (c == 0x1E9E) return 0xDF;    // LATIN CAPITAL LETTER SHARP S
  // Latin-1 capitals, skipping the multiplication sign U+00D7: U+00C9 becomes U+00E9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Latin Extended-A pairs, capital first; U+0130 and U+0131 have no simple folding.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
  // Here the capital sits at the odd code point, so an odd one moves up by one: U+0139 becomes
  // U+013A, and U+013A stays.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c == 0x3C2) return 0x3C3;                               // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Compares one UTF-8 sequence at a time after folding, so byte lengths may differ: U+212A (three
// bytes) matches "k" (one byte).
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, la] = json::decodeUtf8(a, i);
    auto [cb, lb] = json::decodeUtf8(b, j);
    // A lone invalid byte decodes to U+FFFD with length 1, while a real U+FFFD takes three bytes,
    // so the length tells them apart.
    if (ca == 0xFFFD && la == 1 && cb == 0xFFFD && lb == 1) {
      if (a[i] != b[j]) return false;  // invalid bytes compare as bytes
    } else if (fold(ca) != fold(cb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both strings must be used up: "abc" against "ab" stops with a byte left and fails; two empty
  // strings are equal.
  return i == a.size() && j == b.size();
}

bool validPort(std::string_view colonPort) {
  // An absent port is valid, and so is a bare ":", since all_of holds on an empty range; ":8080"
  // passes, ":80a" fails.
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
  // A control byte or DEL anywhere rejects the whole URL, before anything is cut off.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  url = url.substr(0, url.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = url;
  // Only letters, then letters, digits, "+", "-" or ".", ended by ':' make a scheme; on a leading
  // digit or any other stop, rest keeps the whole URL, as for "//host/x".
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
  // No authority, as in "mailto:x" or "/path", gives "" rather than nothing.
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  // The last '@' ends the userinfo, so an earlier '@' stays inside it; any userinfo character
  // outside userinfoChar rejects the URL.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!std::all_of(userinfo.begin(), userinfo.end(), userinfoChar)) return std::nullopt;
    host = authority.substr(at + 1);
  }
  // A bracketed host comes back without brackets, and only a port may follow: "[::1]:3000" gives
  // "::1".
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  // The last ':' starts the port: "Example.com:8080" gives "Example.com", with case as written,
  // and "a:b" gives nothing.
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validPort(host.substr(colon))) return std::nullopt;
    host = host.substr(0, colon);
  }
  return std::string(host);
}

bool localAddress(const IPAddress& a) {
  if (auto v4 = a.ipv4()) {
    auto b = *v4;
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == loopback || (a.bytes[0] & 0xFE) == 0xFC;  // ::1, fc00::/7
}

void refuse(HelperResponse& w) {
  w.status = 403;
  // Headers set so far are dropped, so a refusal carries only its own plain-text type and nosniff.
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoded path; nothing for a broken escape.
std::optional<std::string> unescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    // An escape needs two hex digits: a trailing "%4" or "%G1" gives nothing, "%2F" becomes '/'.
    if (i + 2 >= p.size() || hexValue(p[i + 1]) < 0 || hexValue(p[i + 2]) < 0) return std::nullopt;
    out += char(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2]));
    i += 2;
  }
  return out;
}

// Bytes outside the plain set become %XX in capitals, so a decoded '?' or space returns as %3F or
// %20 and cannot start a query in a Location.
std::string escapePath(std::string_view p) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : p) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~$&+,/:;=@").find(char(c)) != std::string_view::npos;
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "/a//b/./c/../d" -> "/a/b/d"; a trailing slash stays.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Running i up to p.size() takes the part after the last '/'; a trailing '/' yields a last empty
  // part, which is dropped.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      // ".." never climbs above the root: "/../a" gives "/a".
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
  // Nothing left, as for "", "/" or "/a/..", gives "/"; returning here also keeps p.back() off an
  // empty p.
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void HelperResponse::set(std::string_view name, std::string_view value) {
  // The first header whose name json::keyEquals matches gets the new value, otherwise one is
  // appended, so setting a name twice leaves one entry.
  for (auto& [n, v] : headers)
    if (json::keyEquals(n, name)) {
      v = value;
      return;
    }
  headers.emplace_back(std::string(name), std::string(value));
}

PrintOps printOps() {
  return {[] { return listPrinters(); },
          [](const std::string& printer, std::string_view data) { return rawPrint(printer, data); },
          [](std::string_view ip, std::int64_t port, std::string_view data) { return sendTCP(ip, port, data); }};
}

std::vector<std::string> helperOrigins(const std::string& home) {
  std::vector<std::string> origins;
  auto text = readFile(joinPath({home, "kelmor-print.json"}));
  // A missing file, unparsable text or a top level other than an object gives an empty list,
  // leaving only local origins allowed.
  if (!text) return origins;
  auto value = json::parse(*text);
  if (!value || !value->isObject()) return origins;
  // A wrong type leaves the list as it is: empty, or with "" for non-texts.
  json::decodeRecord(*value, {{"origins", &origins}});
  return origins;
}

bool originOK(std::string_view origin, const std::vector<std::string>& allowed) {
  // A request without Origin arrives as "" and is refused.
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
  // The Origin is echoed rather than "*", hence Vary: Origin; writeJSON sets no type, so the JSON
  // type set here is the one its replies carry.
  w.set("Access-Control-Allow-Origin", origin);
  w.set("Vary", "Origin");
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Allow-Headers", "Content-Type");
  w.set("Access-Control-Allow-Private-Network", "true");
  w.set("Content-Type", "application/json");
  // A preflight ends with 204 and no body; false stops the caller as a refusal does.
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
  // A failed listing still answers 200, with the error and an empty printers array.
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
  // The origin check comes first, so a refused origin gets 403 and a preflight 204 before any 405.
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

  Error failed;
  // An IP wins over a printer name; port 0 becomes 9100; with neither, the text goes out as a 502
  // like a failed send.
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

HelperHandler helperHandler(std::vector<std::string> allowed, PrintOps ops) {
  // One const pair is shared by every copy of the handler, so copies read the same list and ops
  // and none changes them.
  auto shared = std::make_shared<const std::pair<std::vector<std::string>, PrintOps>>(std::move(allowed),
                                                                                        std::move(ops));
  return [shared](HelperResponse& w, const HelperRequest& r) {
    std::string_view target = r.target;
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    auto path = unescapePath(rawPath);
    // A broken escape, an empty path or one not starting with '/', such as "*", gets a bare 400
    // with every header cleared.
    if (!path || path->empty() || path->front() != '/') {
      w.status = 400;
      w.headers.clear();
      w.set("Content-Type", "text/plain; charset=utf-8");
      w.body = "400 Bad Request";
      return;
    }
    std::string clean = cleanPath(*path);
    // The cleaned path is compared with the decoded one: "/pr%69nt" decodes to "/print" and is
    // served, while "/a/../print?x=1" gets 301 to "/print?x=1".
    if (clean != *path) {
      std::string location = escapePath(clean);
      if (!query.empty()) location += "?" + std::string(query);
      w.status = 301;
      w.set("Location", location);
      if (r.method == "GET" || r.method == "HEAD") {
        w.set("Content-Type", "text/html; charset=utf-8");
        w.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
    const auto& [origins, ops] = *shared;
    if (clean == "/ping") return handlePing(w, r, origins, ops);
    if (clean == "/print") return handlePrint(w, r, origins, ops);
    // Routes match exactly, so "/ping/", which cleanPath keeps with its slash, ends here as 404
    // without any origin check.
    w.status = 404;
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.body = "404 page not found\n";
  };
}

std::optional<std::string> decodeBase64(std::string_view text) {
  Base64Decoder d;
  for (char c : text) d.put(c);
  return d.finish();
}

}  // namespace kc
