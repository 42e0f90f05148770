// Message boxes under Wine with a display: they block until answered.
#include <gtest/gtest.h>

#include <future>

#include "rig.h"

namespace kc::e2e {
namespace {

using namespace std::chrono_literals;

// Starts answering the box on another thread before running the probe, since the box blocks the
// probe until a key closes it; `*seen` tells whether the box was found, and `expectTitle` names
// the title to look for when it differs from the one passed.
RunResult showBox(const std::string& kind, const std::string& title, const std::string& text, const std::string& key,
                  bool* seen, const std::string& expectTitle = {}) {
  // Waits up to 60s, inside the probe's 90s bound, so a box that never shows fails the answer
  // before the probe is ended.
  auto answer =
      std::async(std::launch::async, [&] { return answerBox(expectTitle.empty() ? title : expectTitle, key, 60s); });
  RunResult r = runProgram({"wine", test::utf8(target().standins / "box_probe.exe"), kind, title, text}, {}, 90s);
  *seen = answer.get();
  return r;
}

class Boxes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!target().wine) GTEST_SKIP() << "boxes need Windows";
  }
};

TEST_F(Boxes, AskIsTrueOnlyForRetry) {
  bool seen = false;
  // Return presses the default button, Retry, giving 1; Escape gives 0.
  EXPECT_EQ(showBox("ask", "KelmorMabu", "Try again?", "Return", &seen).status, 1);  // Retry is the default
  EXPECT_TRUE(seen);
  EXPECT_EQ(showBox("ask", "KelmorMabu", "Try again?", "Escape", &seen).status, 0);
  EXPECT_TRUE(seen);
}

TEST_F(Boxes, AlertAndInfoBlockUntilClosed) {
  for (const char* kind : {"alert", "info"}) {
    bool seen = false;
    EXPECT_EQ(
        showBox(kind, "Kelmor Print", "Restaurant \xE2\x86\x92 Printer setup (bill, KOT\xE2\x80\xA6)", "Return", &seen)
            .status,
        0)
        << kind;
    EXPECT_TRUE(seen) << kind;
  }
}

TEST_F(Boxes, TitleWithNulShowsTheDefaultTitle) {
  bool seen = false;
  // The box is looked for under the title "Error" rather than the one passed.
  EXPECT_EQ(showBox("alert", "Bad\\0Title", "text", "Return", &seen, "Error").status, 0);
  EXPECT_TRUE(seen);
}

TEST_F(Boxes, StartFailureOfTheProductShowsItsBox) {
  Install in;
  in.write("www/desktop.flag", "{\"port\":" + std::to_string(test::freePort()) + "}");
  // The start is expected to fail and show a box titled KelmorMabu; Return closes it, and the run
  // still exits with 0.
  auto answer = std::async(std::launch::async, [] { return answerBox("KelmorMabu", "Return", 60s); });
  EXPECT_EQ(in.run({}).status, 0);
  EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace kc::e2e
