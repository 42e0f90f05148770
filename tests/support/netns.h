// Network namespaces for the tests that list interfaces or reach "LAN" hosts:
// everything happens inside namespaces the test creates and deletes, so no
// packet reaches a real network. Linux only; needs CAP_NET_ADMIN.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kc::test {

// Runs `ip` with the arguments; true when it exits with 0. The output of a
// failed run is appended to `log` when given.
bool ip(const std::vector<std::string>& args, std::string* log = nullptr);

class Netns {
 public:
  // Creates a namespace with a name unique to this process, loopback up.
  explicit Netns(const std::string& hint);
  ~Netns();  // deletes it
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // `ip -n NAME args…`; a failure is kept in error().
  bool ip(const std::vector<std::string>& args);
  // Runs fn on a thread that has entered the namespace; sockets it creates
  // stay in the namespace. Returns false, without running fn, when the
  // thread could not enter it.
  bool run(const std::function<void()>& fn) const;
  // The command prefix that runs a program inside: ip netns exec NAME.
  std::vector<std::string> exec() const { return {"netns", "exec", name_}; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace kc::test
