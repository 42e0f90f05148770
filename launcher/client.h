// The client role: the saved main computer in client.json, and the search
// for a main computer on the local network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"

namespace kc {

struct ClientConf {
  std::string Mode;
  std::string Address;
  std::int64_t Port = 0;
  std::string Name;
};

struct ClientRead {
  ClientConf conf;
  bool valid = false;  // read, decoded without error, and Mode is "client"
};

ClientRead readClient(const std::string& home);

// The six lines of client.json: "{", the four keys indented by two spaces,
// "}" with no line break after it.
std::string clientText(const ClientConf& conf);

// Replaces client.json (a temporary file, then a rename, so that a cut-short
// write never leaves a file that turns this computer back into a main
// computer). A failure is ignored.
void saveClient(const std::string& home, const std::string& mode, const std::string& address, std::int64_t port,
                const std::string& name);

inline constexpr std::string_view clientBoxTitle = "KelmorMabu";
inline constexpr std::string_view clientBoxText =
    "The main KelmorMabu computer was not found on this network.\n\n"
    "1. Switch on the main computer and open KelmorMabu there.\n"
    "2. This computer must be on the same Wi-Fi / router.\n"
    "3. On the main computer, Windows network must be \"Private\".\n\n"
    "Try again?";
inline constexpr std::chrono::seconds savedProbeLimit{3};

// What runClient calls out to; the product's own by default.
struct ClientCalls {
  std::function<PingResult(const std::string& base, std::chrono::milliseconds limit)> ping;
  std::function<std::vector<Found>(std::int64_t port)> scan;
  std::function<void(const std::string& url)> openWindow;
  std::function<bool(std::string_view title, std::string_view text)> ask;
  std::function<void(const std::string& home, const std::string& mode, const std::string& address, std::int64_t port,
                     const std::string& name)>
      saveClient;
};

ClientCalls productClientCalls();

// The saved address first (3 s), else a scan; the choice is saved and opened.
// When nothing answers, the user may search again or give up.
void runClient(const std::string& home, const std::string& mode, const std::string& address, std::int64_t port,
               const std::string& name, const ClientCalls& calls = productClientCalls());

}  // namespace kc
