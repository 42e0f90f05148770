#include "http_text.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kc::httpd {

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    // A status of the helper's without a phrase here would read as one.
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
  }
}

// Made once a second per thread.
// The cache is plain characters: a thread_local with a destructor is, with
// MinGW's emulated TLS, destroyed at thread exit after its storage was freed
// (a connection thread's end then corrupts the heap).
std::string httpDate() {
  using namespace std::chrono;
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cached[40];
  auto now = time_point_cast<seconds>(system_clock::now());
  if (now.time_since_epoch().count() == cachedSecond) return cached;
  auto day = floor<std::chrono::days>(now);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{now - day};
  std::snprintf(cached, sizeof cached, "%s, %02u %s %04d %02d:%02d:%02d GMT", days[weekday{day}.c_encoding()],
                unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  cachedSecond = now.time_since_epoch().count();
  return cached;
}

bool hasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string replyHead(const HelperResponse& r, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [name, value] : r.headers) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  if (close) text += "Connection: close\r\n";
  text += "Date: " + httpDate() + "\r\n";
  // A stream's body comes in chunks, as it happens.
  if (r.stream) text += "Transfer-Encoding: chunked\r\n";
  if (hasBody(r.status) && !r.stream) text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  text += "\r\n";
  return text;
}

HelperResponse plainResponse(int status) {
  HelperResponse r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::to_string(status) + " " + reason(status);
  return r;
}

}  // namespace kc::httpd
