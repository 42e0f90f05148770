/*
 * Reads and writes the client role's saved settings as JSON, and runs the client's start-up: probe
 * the saved main computer, otherwise scan the local network, then save the choice and open the
 * window. runClient reaches the network, the window, the user and the file only through a
 * ClientCalls table, so each step can be replaced. productClientCalls wires in the real functions.
 */
#include "client.h"

#include "install.h"
#include "json.h"
#include "os.h"
#include "window.h"

namespace kc {

// A missing file, unparsable JSON or a failed decode each give valid false, and conf may then be
// partly filled.
ClientRead readClient(const std::string& home) {
  ClientRead r;
  auto text = readFile(clientFile(home));
  if (!text) return r;
  auto value = json::parse(*text);
  if (!value) return r;
  ClientConf& c = r.conf;
  bool decoded =
      value->isObject() &&
      json::decodeRecord(*value, {{"mode", &c.Mode}, {"address", &c.Address}, {"port", &c.Port}, {"name", &c.Name}});
  r.valid = decoded && c.Mode == "client";
  // A valid file whose port is left at 0 gets port 8080.
  if (r.valid && c.Port == 0) c.Port = 8080;
  return r;
}

std::string clientText(const ClientConf& conf) {
  // The strings go through json::quote, while the port is written as a bare number.
  return "{\n  \"mode\": " + json::quote(conf.Mode) + ",\n  \"address\": " + json::quote(conf.Address) +
         ",\n  \"port\": " + std::to_string(conf.Port) + ",\n  \"name\": " + json::quote(conf.Name) + "\n}";
}

void saveClient(const std::string& home, const std::string& mode, const std::string& address, std::int64_t port,
                const std::string& name) {
  (void)replaceFile(clientFile(home), clientText({mode, address, port, name}));
}

ClientCalls productClientCalls() {
  ClientCalls c;
  c.ping = ping;
  c.scan = scan;
  c.openWindow = openWindow;
  c.ask = ask;
  c.saveClient = saveClient;
  return c;
}

void runClient(const std::string& home, const std::string& mode, const std::string& address, std::int64_t port,
               const std::string& name, const ClientCalls& calls) {
  for (;;) {
    // Any main computer at the saved address will do, whatever its name.
    if (!address.empty() && calls.ping(address, savedProbeLimit).ok) {
      calls.openWindow(address + "/");
      return;
    }
    std::vector<Found> list = calls.scan(port);
    if (list.empty()) {
      // When ask returns true, the loop probes the saved address again and then rescans; false
      // ends without opening anything.
      if (calls.ask(clientBoxTitle, clientBoxText)) continue;
      return;
    }
    // The first entry, unless the saved name is found; the last match wins.
    const Found* chosen = &list.front();
    if (!name.empty())
      for (const Found& f : list)
        if (f.name == name) chosen = &f;
    // Saves the scanned port together with the found base URL and name.
    calls.saveClient(home, mode, chosen->addr, port, chosen->name);
    calls.openWindow(chosen->addr + "/");
    return;
  }
}

}  // namespace kc
