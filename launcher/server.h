// The application's PHP web server: start, wait until it answers, stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "os.h"

namespace kc {

extern const char* const notInstalledMessage;

// True when GET http://127.0.0.1:port/login answers below 500 within 2 s.
bool up(std::int64_t port);
// True when a TCP listener on 0.0.0.0:port can be opened.
bool portFree(std::int64_t port);

// How long startServer waits for the application: `probes` calls of up, each
// failure followed by `pause`.
struct ServerWait {
  int probes = 60;
  std::chrono::milliseconds pause{500};
};

[[nodiscard]] Error startServer(const std::string& home, std::int64_t port, const ServerWait& wait = {});
void stopServer(const std::string& home);

// The PHP arguments and environment, exposed for tests.
std::vector<std::string> phpArgs(const std::string& home, std::int64_t port);
std::vector<std::string> serverEnvironment(const std::string& home, std::vector<std::string> inherited);

}  // namespace kc
