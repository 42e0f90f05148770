// A raw HTTP/1.1 client for tests of servers: sends bytes as given and reads
// replies one at a time, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kc::test {

struct HttpReply {
  int status = 0;
  std::string head;  // status line and header lines, each ending in CRLF, without the blank line
  std::string body;
  // The value of the first header of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  // Header lines in order, without the status line.
  std::vector<std::string> lines() const;
};

class HttpClient {
 public:
  HttpClient(std::string_view host, std::uint16_t port);
  ~HttpClient();
  bool connected() const { return connected_; }
  // Sends everything; false when the connection failed or 30 s passed.
  bool send(std::string_view bytes);
  // Reads one reply; nothing when the connection ended or the time ran out.
  // For a reply to HEAD pass `head`.
  std::optional<HttpReply> read(std::chrono::milliseconds limit = std::chrono::seconds(20), bool head = false);
  // Reads until `needle` has arrived and returns what came up to its end
  // (taken from the client's buffer); nothing when the connection ended or
  // the time ran out first.
  std::optional<std::string> readUntil(std::string_view needle,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the server closes the connection; false when the time ran
  // out first. Bytes that arrive meanwhile are kept in `received`.
  bool waitClosed(std::chrono::milliseconds limit, std::string* received = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
};

// "METHOD target HTTP/1.1" with Host, the Origin when given, and the body
// with its Content-Length (also for an empty body of POST).
std::string httpRequest(std::string_view method, std::string_view target, std::optional<std::string> origin,
                        std::string_view body = {}, std::string_view extraHeaders = {});

// One request on a connection of its own.
std::optional<HttpReply> httpCall(std::uint16_t port, const std::string& request);

}  // namespace kc::test
