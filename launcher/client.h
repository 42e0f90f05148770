// The client role's saved main computer, client.json.
#pragma once

#include <cstdint>
#include <string>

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

std::string clientFile(const std::string& home);
ClientRead readClient(const std::string& home);

}  // namespace kc
