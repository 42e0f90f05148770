// A request as the routes see it and the reply they fill in: plain records,
// apart from HTTP; the server (http_*) fills in the one and sends the other.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kc {

class ReplyStream;  // events.h

struct HelperRequest {
  std::string method;
  std::string target;                 // request target as sent: path and query
  std::optional<std::string> origin;  // the first Origin header, if any
  // Reads up to `n` bytes of the body; 0 at its end or when reading failed.
  std::function<std::size_t(char* buf, std::size_t n)> readBody;
  // The route has read what it needs of the body and begins its work: false
  // when the request can no longer be answered (its time ran out, or the
  // connection is closing), and then the route does nothing. Empty: true.
  std::function<bool()> bodyRead;
  bool beginWork() const { return !bodyRead || bodyRead(); }
};

struct HelperResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
  // Set: the reply is a stream that goes on after its head (in chunks; the
  // connection closes at its end).
  std::shared_ptr<ReplyStream> stream;
  void set(std::string_view name, std::string_view value);
};

using HelperHandler = std::function<void(HelperResponse&, const HelperRequest&)>;

}  // namespace kc
