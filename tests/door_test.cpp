#include "door.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kc {
namespace {

using namespace std::chrono_literals;

std::uint64_t ownProcess() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return std::uint64_t(getpid());
#endif
}

std::string uniqueName(const char* what) {
  return std::string("kc-test-") + what + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The holder's decisions, in order; it leaves for "newer" alone. With
// `blockFirst` the first decision waits until release().
struct Holder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> asked;
  bool blockFirst = false;
  bool released = false;
  Door::Leave leave() {
    return [this](std::string_view asker) {
      std::unique_lock<std::mutex> l(m);
      asked.emplace_back(asker);
      cv.notify_all();
      if (blockFirst && asked.size() == 1) cv.wait(l, [&] { return released; });
      return asker == "newer";
    };
  }
  bool waitAsked(std::size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 30s, [&] { return asked.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> decisions() {
    std::lock_guard<std::mutex> l(m);
    return asked;
  }
  // Whom the holder left for.
  std::vector<std::string> leftFor;
  Door::Gone gone() {
    return [this](std::string_view asker) {
      std::lock_guard<std::mutex> l(m);
      leftFor.emplace_back(asker);
    };
  }
  std::vector<std::string> left() {
    std::lock_guard<std::mutex> l(m);
    return leftFor;
  }
};

TEST(Door, TheDoorSaysWhoHoldsIt) {
  const std::string name = uniqueName("who");
  Holder h;
  std::string why;
  auto door = Door::hold(name, "1.2.3", h.leave(), why);
  ASSERT_TRUE(door) << why;
  auto k = Knock::open(name, why);
  ASSERT_TRUE(k) << why;
  EXPECT_EQ(k->holder().process, ownProcess());
  EXPECT_EQ(k->holder().word, "1.2.3");
  EXPECT_TRUE(h.decisions().empty());  // opening asks nothing
}

// The holder decides each question; one that leaves frees the name at once.
TEST(Door, TheHolderDecides) {
  struct Case {
    std::string asker;
    Knock::Answer answer;
  };
  const Case cases[] = {
      {"older", Knock::Answer::stays}, {"same", Knock::Answer::stays}, {"newer", Knock::Answer::leaves}};
  for (const auto& c : cases) {
    const std::string name = uniqueName("decides");
    Holder h;
    std::string why;
    auto door = Door::hold(name, "same", h.leave(), why);
    ASSERT_TRUE(door) << why;
    auto k = Knock::open(name, why);
    ASSERT_TRUE(k) << why;
    EXPECT_EQ(k->ask(c.asker, 10s), c.answer) << c.asker;
    EXPECT_EQ(h.decisions(), std::vector<std::string>{c.asker});
    // The holder has not ended (it is this process).
    if (c.answer == Knock::Answer::leaves) {
      EXPECT_FALSE(k->waitGone(10ms));
    }
    auto again = Knock::open(name, why);
    EXPECT_EQ(bool(again), c.answer == Knock::Answer::stays) << c.asker << ": " << why;
    // After it left, the next holder takes the name at once.
    if (c.answer == Knock::Answer::leaves) {
      Holder next;
      auto second = Door::hold(name, "newer", next.leave(), why);
      ASSERT_TRUE(second) << why;
      auto k2 = Knock::open(name, why);
      ASSERT_TRUE(k2) << why;
      EXPECT_EQ(k2->holder().word, "newer");
    }
  }
}

TEST(Door, NoDoorNoKnock) {
  std::string why;
  EXPECT_FALSE(Knock::open(uniqueName("none"), why));
  EXPECT_EQ(why, "it has no door");
}

TEST(Door, AClosedDoorTakesNoKnock) {
  const std::string name = uniqueName("closed");
  Holder h;
  std::string why;
  ASSERT_TRUE(Door::hold(name, "1.0.0", h.leave(), why));  // held and closed at once
  EXPECT_FALSE(Knock::open(name, why));
  EXPECT_EQ(why, "it has no door");
  // A door held again after it was closed takes knocks again.
  auto again = Door::hold(name, "1.0.0", h.leave(), why);
  ASSERT_TRUE(again) << why;
  auto k = Knock::open(name, why);
  ASSERT_TRUE(k) << why;
  EXPECT_EQ(k->ask("newer", 10s), Knock::Answer::leaves);
}

TEST(Door, WordsThatCannotBeSaid) {
  struct Case {
    std::string word;
    bool ok;
  };
  const Case cases[] = {{"1.0.0", true},
                        {"", false},
                        {"a b", false},
                        {"a\nb", false},
                        {std::string(maxDoorWord, '9'), true},
                        {std::string(maxDoorWord + 1, '9'), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(doorWordOK(c.word), c.ok) << c.word;
    std::string why;
    Holder h;
    EXPECT_EQ(bool(Door::hold(uniqueName("word"), c.word, h.leave(), why)), c.ok) << c.word;
  }
}

// A question whose asker gave up before the holder could read it is never
// decided later: the holder is busy deciding another, the second asker's
// time runs out, and what the holder decides next is a third asker's.
TEST(Door, AQuestionGivenUpIsNeverDecided) {
  const std::string name = uniqueName("late");
  Holder h;
  h.blockFirst = true;
  std::string why;
  auto door = Door::hold(name, "same", h.leave(), why);
  ASSERT_TRUE(door) << why;
  auto first = Knock::open(name, why);
  ASSERT_TRUE(first) << why;
  auto answer = std::async(std::launch::async, [&] { return first->ask("older", 60s); });
  ASSERT_TRUE(h.waitAsked(1));
  // Opening may itself run out of time (the holder says who it is on the
  // thread that is deciding); asking surely does.
  if (auto late = Knock::open(name, why)) {
    EXPECT_EQ(late->ask("newer", 200ms), Knock::Answer::none);
  }
  h.release();
  EXPECT_EQ(answer.get(), Knock::Answer::stays);
  auto third = Knock::open(name, why);
  ASSERT_TRUE(third) << why;
  EXPECT_EQ(third->ask("same", 10s), Knock::Answer::stays);
  EXPECT_EQ(h.decisions(), (std::vector<std::string>{"older", "same"}));
  auto still = Knock::open(name, why);
  EXPECT_TRUE(still) << "the door is still held: " << why;
}

// An asker that gave up while the holder was deciding is never told, so the
// holder must not leave either: it would leave with no start to take over.
TEST(Door, AnAskerThatGaveUpWhileTheHolderDecidedLeavesItHolding) {
  const std::string name = uniqueName("gaveup");
  Holder h;
  h.blockFirst = true;
  std::string why;
  auto door = Door::hold(name, "same", h.leave(), why, h.gone());
  ASSERT_TRUE(door) << why;
  auto k = Knock::open(name, why);
  ASSERT_TRUE(k) << why;
  auto answer = std::async(std::launch::async, [&] { return k->ask("newer", 50ms); });
  ASSERT_TRUE(h.waitAsked(1));
  EXPECT_EQ(answer.get(), Knock::Answer::none);
  h.release();  // decides "leave" for an asker that is no longer there
  auto again = Knock::open(name, why);
  ASSERT_TRUE(again) << "the door is still held: " << why;
  EXPECT_TRUE(h.left().empty());
  EXPECT_EQ(again->ask("newer", 10s), Knock::Answer::leaves);
  door.reset();  // its thread has ended then
  EXPECT_EQ(h.left(), std::vector<std::string>{"newer"});
}

TEST(Door, LivesInAPlaceOfItsOwn) { EXPECT_FALSE(doorPath(uniqueName("path")).empty()); }

}  // namespace
}  // namespace kc
