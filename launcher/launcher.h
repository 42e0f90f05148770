// Start-up: the choice of role for this start, and the calls it hands over to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "error.h"

namespace kc {

// The calls main hands a start over to. The product's own are in
// productRoles(); tests put recorders in their place.
struct Roles {
  std::function<void(const std::string& home, const std::string& exe, const std::string& arg)> printHelper;
  std::function<ClientRead(const std::string& home)> readClient;
  std::function<void(const std::string& home, const std::string& mode, const std::string& address, std::int64_t port,
                     const std::string& name)>
      runClient;
  std::function<void(const std::string& home)> stopServer;
  std::function<Error(const std::string& home, std::int64_t port)> startServer;
  std::function<void(const std::string& url)> openWindow;
  std::function<void(const std::string& exe)> startHelper;
  std::function<void(std::string_view title, std::string_view text)> alert;
  std::function<void(const std::string& home, std::string_view event)> logLine;
};

Roles productRoles();

// The lower-cased last element of the executable path ("." for "").
std::string exeName(std::string_view exePath);

// Runs the one role that this start takes.
void chooseRole(const Roles& roles, const std::string& home, std::int64_t appPort, const std::string& exePath,
                const std::string& firstArg);

// The whole start: install folder, app port, first argument, role. Always 0.
int launcherMain(const std::vector<std::string>& args);

}  // namespace kc
