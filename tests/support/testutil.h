// Small helpers shared by the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace kc::test {

// UTF-8 text of a path, as the launcher's functions take it.
std::string utf8(const std::filesystem::path& p);
std::filesystem::path fromUtf8(std::string_view s);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view hint = "kc");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return utf8(path_); }
  // Writes `text` to the relative path, creating its folders.
  std::filesystem::path write(std::string_view rel, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

std::string readText(const std::filesystem::path& p);

// Path of a program built beside the test executable (".exe" added on Windows).
std::string besideTest(std::string_view name);

// Standard padded base64 of `data`; with lineBreakAfter > 0 a JSON-escaped
// "\r\n" follows every that many groups of four (as mail encoders do).
std::string base64(std::string_view data, std::size_t lineBreakAfter = 0);

// Sets (or, with nullptr, removes) a variable of this process's environment.
void setEnv(const std::string& name, const char* value);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t freePort();

// A tiny HTTP server on a thread: every request gets `status` with an empty
// body, or the body given.
class HttpStub {
 public:
  HttpStub(std::string address, std::uint16_t port, int status, std::string body = {});
  ~HttpStub();
  bool listening() const { return listening_; }
  int requests() const { return requests_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool listening_ = false;
  std::atomic<int> requests_{0};
};

// A listener on 127.0.0.1 that accepts connections (into its backlog) and
// never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

#ifndef _WIN32
// Caps this process's address space at its present size plus `room` bytes,
// so that a thread's start (its stack) fails; false when it could not.
// looseAddressSpace() puts the earlier limit back.
bool tightenAddressSpace(std::size_t room);
void looseAddressSpace();
#endif

}  // namespace kc::test
