/*
 * Decides which pages may use the printers. An Origin passes when it matches an entry of the
 * settings' "origins" list (ignoring case and trailing slashes), or when its host is localhost or
 * a loopback or private-range address. urlHostName does only the URL parsing this needs.
 * allowOrigin is the gate each route calls first: it writes either a 403 refusal or the
 * cross-origin headers, and it ends preflights itself.
 */
#include "origin.h"

#include <algorithm>
#include <optional>

#include "address.h"
#include "install.h"
#include "json.h"
#include "os.h"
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
  // A control character or DEL makes the whole URL unparseable.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  url = url.substr(0, url.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = url;
  // A leading digit or sign ends the scan with rest as the whole URL, so "//host" still reads as
  // an authority; a leading ":" is refused.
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
  // For "[::1]:9188" the last "]" closes the address, ":9188" is checked, and "::1" is returned
  // without brackets.
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validPort(host.substr(close + 1))) return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  // The last colon starts the port: "a:80" gives "a", and "a:x" is refused.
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

// Earlier headers are cleared so that a refusal carries no cross-origin headers.
void refuse(HelperResponse& w) {
  w.status = 403;
  w.headers.clear();
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body = std::string(refusalText) + "\n";
}

}  // namespace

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
  // A request without an Origin header is checked as "", which is refused.
  std::string origin = r.origin.value_or(std::string());
  if (!originOK(origin, allowed)) {
    refuse(w);
    return false;
  }
  w.set("Access-Control-Allow-Origin", origin);
  w.set("Vary", "Origin");
  w.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  w.set("Access-Control-Allow-Headers", "Content-Type");
  // Lets browsers that check private-network access from a page reach this local helper.
  w.set("Access-Control-Allow-Private-Network", "true");
  w.set("Content-Type", "application/json");
  // A preflight gets its headers and an empty 204, and false stops the route's handler.
  if (r.method == "OPTIONS") {
    w.status = 204;
    w.body.clear();
    return false;
  }
  return true;
}

}  // namespace kc
