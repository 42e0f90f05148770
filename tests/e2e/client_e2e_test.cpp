// The client role's box under Wine with a display. This machine has no
// private address, so the scan ends at once without a probe and the box
// follows; the client role on a network is tested in namespaces instead.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "discovery.h"
#include "rig.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> findBox(const std::string& title, std::chrono::seconds limit,
                                   const std::string& notThisOne = {}) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = runProgram({"xdotool", "search", "--name", "^" + title + "$"}, {}, 5s);
    std::istringstream ids(found.output);
    for (std::string id; ids >> id;)
      if (id != notThisOne) return id;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

void press(const std::string& id, const std::string& key) {
  runProgram({"xdotool", "windowactivate", "--sync", id}, {}, 5s);
  runProgram({"xdotool", "windowfocus", "--sync", id}, {}, 5s);
  runProgram({"xdotool", "key", "--window", id, key}, {}, 5s);
}

TEST(ClientBox, RetrySearchesAgainAndCancelEnds) {
  if (!target().wine) GTEST_SKIP() << "the box needs Windows; the native client role runs in namespaces";
  // Under Wine the adapters are this machine's own: with a private address
  // among them the launcher would scan a real network.
  ASSERT_TRUE(localNets().empty()) << "this machine has a private address; not running the client role here";
  Install in;
  auto answers = std::async(std::launch::async, [] {
    std::vector<std::string> seen;
    auto first = findBox("KelmorMabu", 60s);
    if (!first) return seen;
    seen.push_back(*first);
    press(*first, "Return");  // Retry
    auto second = findBox("KelmorMabu", 30s, *first);
    if (!second) return seen;
    seen.push_back(*second);
    press(*second, "Escape");  // Cancel
    return seen;
  });
  RunResult r = in.run({"--client"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(answers.get().size(), 2u);
  EXPECT_FALSE(in.exists("client.json"));
}

}  // namespace
}  // namespace kc::e2e
