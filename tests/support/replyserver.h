// An HTTP server on a thread whose answer to each request is scripted:
// raw bytes at once, more bytes after a pause, or nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kc::test {

struct Reply {
  std::string now;                     // written at once (head and maybe body)
  std::chrono::milliseconds delay{0};  // then this pause
  std::string later;                   // then these bytes
  bool hold = false;                   // keep the connection open afterwards instead of closing it
  bool silent = false;                 // read the request and never answer
};

// A plain 200 reply with the body and its length.
Reply ok200(std::string body);
// Raw bytes at once, then after the pause more raw bytes, then the close.
Reply raw(std::string now, std::chrono::milliseconds delay = {}, std::string later = {});
// Reads the request and never answers.
Reply silentReply();
// Any status, with a body and its length.
Reply withStatus(int status, std::string body, std::string extraHeaders = {});

class ReplyServer {
 public:
  using Handler = std::function<Reply(const std::string& target)>;
  // Listens on address:port (port 0: any free port).
  ReplyServer(std::string address, std::uint16_t port, Handler handler);
  ~ReplyServer();
  ReplyServer(const ReplyServer&) = delete;
  ReplyServer& operator=(const ReplyServer&) = delete;

  bool listening() const;
  std::uint16_t port() const;
  std::string base() const;  // "http://address:port"
  int requests() const;
  std::vector<std::string> targets() const;  // request targets in arrival order

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc::test
