// Finding the main computer: the probe of one base URL and the scan of the
// computer's private /24 blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "netif.h"

namespace kc {

// The application's answer to GET /ping.
struct PingReply {
  std::string App;
  bool Desktop = false;
  std::string Name;
};

struct PingResult {
  bool ok = false;   // a main computer answered
  std::string name;  // its Name when ok, else empty
};

// One server that answered a scan.
struct Found {
  std::string addr;  // the base URL probed, "http://a.b.c.d:port"
  std::string name;
  bool operator==(const Found&) const = default;
};

constexpr int scanWorkers = 96;
constexpr std::size_t probeQueueCapacity = 1024;
constexpr std::chrono::milliseconds scanProbeLimit{700};

// GET base + "/ping" (trailing slashes of the base removed) under one overall
// limit, redirects included; ok only for the application's identity reply.
PingResult ping(const std::string& base, std::chrono::milliseconds limit);

// The probe's judgement apart from the network: whether the body read so far
// settles the reply (its first JSON value is complete or broken, or the status
// is not 200), and the result for the final status and the body as read.
bool pingBodyDone(int status, std::string_view body);
PingResult checkPingReply(int status, std::string_view body);

// The private (RFC 1918) IPv4 addresses of the interfaces that are up and not
// loopback, in the listed order.
std::vector<Ipv4> localNets();
std::vector<Ipv4> localNetsFrom(const std::vector<NetInterface>& interfaces);

// Probes every other host 1..254 of the /24 block of each address on `port`,
// 96 probes at a time with 700 ms each; the answers sorted by address text.
std::vector<Found> scan(std::int64_t port);
std::vector<Found> scanNets(const std::vector<Ipv4>& nets, std::int64_t port);

// scanNets with the probe given; it is called from many threads at once.
using Probe = std::function<PingResult(const std::string& base, std::chrono::milliseconds limit)>;
std::vector<Found> scanNetsWith(const std::vector<Ipv4>& nets, std::int64_t port, const Probe& probe);

}  // namespace kc
