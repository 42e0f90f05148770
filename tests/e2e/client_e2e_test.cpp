// The client role's box under Wine with a display. This machine has no
// private address, so the scan ends at once without a probe and the box
// follows; the client role on a network is tested in namespaces instead.
#include <gtest/gtest.h>

#include <future>

#include "discovery.h"
#include "rig.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

TEST(ClientBox, RetrySearchesAgainAndCancelEnds) {
  if (!target().wine) GTEST_SKIP() << "the box needs Windows; the native client role runs in namespaces";
  // Under Wine the adapters are this machine's own: with a private address
  // among them the launcher would scan a real network.
  ASSERT_TRUE(localNets().empty()) << "this machine has a private address; not running the client role here";
  Install in;
  // Each answer waits for its box to go, so the second finds the next box.
  auto answers = std::async(std::launch::async, [] {
    int answered = 0;
    if (answerBox("KelmorMabu", "Return", 60s)) ++answered;                   // Retry
    if (answered == 1 && answerBox("KelmorMabu", "Escape", 30s)) ++answered;  // Cancel
    return answered;
  });
  RunResult r = in.run({"--client"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(answers.get(), 2);
  EXPECT_FALSE(in.exists("client.json"));
}

}  // namespace
}  // namespace kc::e2e
