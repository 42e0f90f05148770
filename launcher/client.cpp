#include "client.h"

#include "json.h"
#include "os.h"

namespace kc {

std::string clientFile(const std::string& home) { return joinPath({home, "client.json"}); }

ClientRead readClient(const std::string& home) {
  ClientRead r;
  auto text = readFile(clientFile(home));
  if (!text) return r;
  auto value = json::parse(*text);
  if (!value) return r;
  ClientConf& c = r.conf;
  bool decoded = value->isObject() &&
                 json::decodeRecord(*value, {{"mode", &c.Mode}, {"address", &c.Address}, {"port", &c.Port},
                                             {"name", &c.Name}});
  r.valid = decoded && c.Mode == "client";
  if (r.valid && c.Port == 0) c.Port = 8080;
  return r;
}

}  // namespace kc
