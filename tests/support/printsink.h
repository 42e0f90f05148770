// A network printer stand-in for the printing tests: listens on a loopback
// address of its own (127.x.y.z), so that tests running side by side never
// meet on the printer ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kc::test {

class PrintSink {
 public:
  // With `reads` false the sink accepts connections but never reads, and its
  // receive buffers are small, so that a sender soon has to wait.
  explicit PrintSink(std::uint16_t port = 9100, bool reads = true);
  ~PrintSink();
  PrintSink(const PrintSink&) = delete;
  PrintSink& operator=(const PrintSink&) = delete;

  bool listening() const { return listening_; }
  const std::string& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  int accepted() const;
  // The bytes of each connection that has ended, in the order they ended;
  // waits up to `limit` until there are at least `count`.
  std::vector<std::string> jobs(std::size_t count = 1,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  bool listening_ = false;
  std::string ip_;
  std::uint16_t port_ = 0;
};

// A loopback address that no other test of this run is likely to use.
std::string privateLoopback();

}  // namespace kc::test
