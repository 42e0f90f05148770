#include "door.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace kc {
namespace {

using namespace std::chrono_literals;

std::string uniqueName(const char* what) {
  return std::string("kc-test-") + what + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Waits for the knock that the door's own thread reports.
struct Knocks {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> onKnock() {
    return [this] {
      std::lock_guard<std::mutex> l(m);
      ++count;
      cv.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 10s, [&] { return count >= n; });
  }
};

TEST(Door, AKnockReachesTheHolderOnce) {
  const std::string name = uniqueName("knock");
  Knocks knocks;
  auto door = Door::hold(name, knocks.onKnock());
  ASSERT_TRUE(door);
  std::string why;
  auto k = knock(name, why);
  ASSERT_TRUE(k) << why;
  EXPECT_TRUE(knocks.waitFor(1));
  // The holder is still there (its process has not ended).
  EXPECT_FALSE(k->waitGone(50ms));
  EXPECT_EQ(knocks.count, 1);
}

TEST(Door, NoDoorNoKnock) {
  std::string why;
  EXPECT_FALSE(knock(uniqueName("none"), why));
  EXPECT_EQ(why, "it has no door");
}

TEST(Door, AClosedDoorTakesNoKnock) {
  const std::string name = uniqueName("closed");
  Knocks knocks;
  Door::hold(name, knocks.onKnock()).reset();
  std::string why;
  auto k = knock(name, why);
  EXPECT_EQ(knocks.count, 0);
  // A door held again after it was closed takes knocks again.
  auto again = Door::hold(name, knocks.onKnock());
  ASSERT_TRUE(again);
  auto k2 = knock(name, why);
  ASSERT_TRUE(k2) << why;
  EXPECT_TRUE(knocks.waitFor(1));
}

TEST(Door, LivesInAPlaceOfItsOwn) { EXPECT_FALSE(doorPath(uniqueName("path")).empty()); }

}  // namespace
}  // namespace kc
