// What the person at the computer is told, and when: the rules as a table
// of changes and what each shows, and the trays they show on.
#include "alerts.h"

#include <gtest/gtest.h>

#include "install.h"
#include "support/testutil.h"
#include "tray.h"

namespace kc {
namespace {

constexpr std::int64_t t0 = 1765843200000;  // 2025-12-16T00:00:00Z
// All times are milliseconds: minute is 60000, and a 15-minute hold is t0 + 15 * minute.
constexpr std::int64_t minute = 60000;

// These printers are keyed by name alone, with an empty address and port 0.
const PrinterKey kitchen{"Kitchen", {}, 0};
const PrinterKey bar{"Bar", {}, 0};

PrinterState state(const PrinterKey& k, Readiness r, std::string reason = {}) {
  // Starts from the unknown state of the key, then sets only the readiness and the reason.
  PrinterState s = PrinterState::unknown(k);
  s.state = r;
  s.reason = std::move(reason);
  return s;
}

// Every job built here is on Kitchen and has Held set; passing updated as 0 makes it equal to
// created.
JobRecord job(std::string id, JobState st, std::int64_t created, std::int64_t updated = 0, std::string reason = {},
              bool sent = false) {
  JobRecord r;
  r.Job = std::move(id);
  r.Printer = "Kitchen";
  r.State = st;
  r.Held = true;
  r.Created = created;
  r.Updated = updated ? updated : created;
  r.Reason = std::move(reason);
  r.Sent = sent;
  return r;
}

// One change at a steady moment, and what it shows.
struct Step {
  // The moment handed to the rules, counted from 0; it is separate from the t0-based job
  // timestamps.
  std::int64_t at;
  // A step sets either printer or job: the loop uses printer when present and otherwise
  // dereferences job.
  std::optional<PrinterState> printer;
  std::optional<JobRecord> job;
  // Notice texts expected from this step alone, in order.
  std::vector<std::string> notices;
  std::string tip;  // the icon's tooltip after it, "" when it is gone
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

// The notice for one held slip on Kitchen while it is out of paper; several stories expect it
// verbatim.
const std::string outOfPaper1 =
    "Kitchen printer: out of paper. 1 slip is waiting and prints when the printer is ready.";

// Each story starts with fresh rules, feeds its steps in order, and checks the notices, the
// tooltip and the shown flag after every step.
TEST(AlertRules, Stories) {
  // In the flapping story the first notice comes at 1000, the repeats at 3000 and 30999 stay
  // silent, and 31000 is told again. That shows the 30 s window ends exactly 30000 ms after the
  // last notice. In the retry story the slip held again at 40100 is not told a second time.
  const Story stories[] = {
      {"a slip held on a printer that is not ready",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {1000, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"}}},
      {"a slip tried at once, then held on a printer that is not ready; told once, whatever its later tries",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {500, {}, job("j1", JobState::printing, t0), {}, "Kitchen: out of paper"},
        {1000, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"},
        {40000, {}, job("j1", JobState::printing, t0), {}, "1 slip waiting – Kitchen: out of paper"},
        {40100, {}, job("j1", JobState::held, t0), {}, "1 slip waiting – Kitchen: out of paper"}}},
      {"a printer with held slips becomes not ready",
       {{0, {}, job("j1", JobState::held, t0), {}, "1 slip waiting"},
        {1000, {}, job("j2", JobState::held, t0), {}, "2 slips waiting"},
        {2000,
         state(kitchen, Readiness::notReady, "cover open"),
         {},
         {"Kitchen printer: cover open. 2 slips are waiting and print when the printer is ready."},
         "2 slips waiting – Kitchen: cover open"}}},
      {"held slips printed",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {0, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"},
        {5000, {}, job("j2", JobState::held, t0), {}, "2 slips waiting – Kitchen: out of paper"},
        {60000, state(kitchen, Readiness::ready), {}, {}, "2 slips waiting"},
        {60100, {}, job("j1", JobState::printing, t0), {}, "2 slips waiting"},
        {60200, {}, job("j1", JobState::printed, t0), {}, "1 slip waiting"},
        {60300, {}, job("j2", JobState::printed, t0), {"Kitchen printer: 2 waiting slips printed."}, ""}}},
      {"slips the person was told of printed soon after: told too",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {0, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"},
        {4000, state(kitchen, Readiness::ready), {}, {}, "1 slip waiting"},
        {5000, {}, job("j1", JobState::printed, t0), {"Kitchen printer: 1 waiting slip printed."}, ""},
        // Printed again soon, untold of any wait: it waits its turn.
        {6000, {}, job("j2", JobState::held, t0), {}, "1 slip waiting"},
        {7000, {}, job("j2", JobState::printed, t0), {}, ""}}},
      {"a hold that printed at once never waited: nothing is told",
       {{0, {}, job("j1", JobState::printing, t0), {}, ""}, {500, {}, job("j1", JobState::printed, t0), {}, ""}}},
      {"only the slips that waited count as waiting slips printed",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {0, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"},
        {4000, state(kitchen, Readiness::ready), {}, {}, "1 slip waiting"},
        {4100, {}, job("j2", JobState::printing, t0), {}, "1 slip waiting"},
        {4200, {}, job("j1", JobState::printed, t0), {}, ""},
        {4300, {}, job("j2", JobState::printed, t0), {"Kitchen printer: 1 waiting slip printed."}, ""}}},
      {"a held slip expires: told at once, whatever was told just before",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {0, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"},
        {1000,
         {},
         job("j1", JobState::expired, t0, t0 + 15 * minute),
         {"Kitchen printer: 1 slip expired without printing – it was held 15 min."},
         "Kitchen: out of paper"}}},
      {"a held slip fails without printing",
       {{0, {}, job("j1", JobState::held, t0), {}, "1 slip waiting"},
        {1000,
         {},
         job("j1", JobState::failed, t0, t0 + 2 * minute, "printer offline"),
         {"Kitchen printer: 1 slip failed without printing – printer offline."},
         ""}}},
      {"a slip that may have printed is no loss",
       {{0, {}, job("j1", JobState::held, t0), {}, "1 slip waiting"},
        {1000, {}, job("j1", JobState::unknown, t0, t0 + minute, "no answer", true), {}, ""}}},
      {"a flapping printer: one notification per 30 s",
       {{0, {}, job("j1", JobState::held, t0), {}, "1 slip waiting"},
        {1000,
         state(kitchen, Readiness::notReady, "out of paper"),
         {},
         {outOfPaper1},
         "1 slip waiting – Kitchen: out of paper"},
        {2000, state(kitchen, Readiness::ready), {}, {}, "1 slip waiting"},
        {3000, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "1 slip waiting – Kitchen: out of paper"},
        {4000, state(kitchen, Readiness::ready), {}, {}, "1 slip waiting"},
        {30999, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "1 slip waiting – Kitchen: out of paper"},
        {31000, state(kitchen, Readiness::ready), {}, {}, "1 slip waiting"},
        {31000,
         state(kitchen, Readiness::notReady, "out of paper"),
         {},
         {outOfPaper1},
         "1 slip waiting – Kitchen: out of paper"}}},
      {"the waiting slips canceled from the menu: nothing more is told",
       {{0, state(kitchen, Readiness::notReady, "out of paper"), {}, {}, "Kitchen: out of paper"},
        {0, {}, job("j1", JobState::held, t0), {outOfPaper1}, "1 slip waiting – Kitchen: out of paper"},
        {40000, {}, job("j1", JobState::canceled, t0), {}, "Kitchen: out of paper"},
        {41000, state(kitchen, Readiness::ready), {}, {}, ""}}},
      {"a printer nobody follows any longer no longer counts",
       {{0, state(bar, Readiness::notReady, "printer offline"), {}, {}, "Bar: printer offline"},
        {1000,
         [] {
           // The printer is still not ready but unwatched, and the expected tip is "", so an
           // unwatched printer drops out of the view.
           PrinterState s = state(bar, Readiness::notReady, "printer offline");
           s.watched = false;
           return s;
         }(),
         {},
         {},
         ""}}},
  };
  // Fresh rules per story keep one story's notice times and counts from leaking into the next.
  for (const Story& story : stories) {
    AlertRules rules;
    for (std::size_t i = 0; i < story.steps.size(); ++i) {
      const Step& s = story.steps[i];
      // The step's at is passed as the moment, so the rate limit is measured in step time.
      std::vector<Notice> shown = s.printer ? rules.printer(*s.printer, s.at) : rules.job(*s.job, s.at);
      std::vector<std::string> texts;
      for (const Notice& n : shown) texts.push_back(n.text);
      EXPECT_EQ(texts, s.notices) << story.name << ", step " << i;
      TrayView v = rules.view();
      EXPECT_EQ(v.tip, s.tip) << story.name << ", step " << i;
      // The icon is expected to be visible exactly when the tooltip is non-empty.
      EXPECT_EQ(v.shown, !s.tip.empty()) << story.name << ", step " << i;
    }
  }
}

// The menu lines group slips by printer key and give the oldest slip's age, worked out against the
// time passed to menuText.
TEST(AlertRules, TheMenuSaysWhatWaitsAndSinceWhen) {
  AlertRules rules;
  // Only Kitchen has a printer state; the address-keyed job has none and so shows "state unknown".
  rules.printer(state(kitchen, Readiness::notReady, "out of paper"), 0);
  rules.job(job("j1", JobState::held, t0), 0);
  // j1 is created at t0 and j2 at t0 + 3 min. At t0 + 4 min 30 s the oldest is j1, 4.5 min old,
  // shown as "4 min", so the age is rounded down.
  rules.job(job("j2", JobState::held, t0 + 3 * minute), 0);
  JobRecord net = job("j3", JobState::held, t0 + minute);
  // With the name cleared and an address and port set, the job belongs to an address key rather
  // than to Kitchen.
  net.Printer.clear();
  net.IP = "192.168.1.50";
  net.Port = 9100;
  rules.job(net, 0);
  TrayView v = rules.view();
  // Two lines are expected: one per key, not one per slip. The address line comes first in the
  // expected order.
  ASSERT_EQ(v.lines.size(), 2u);
  // j3 was created at t0 + 1 min, so at t0 + 4 min 30 s it is 3.5 min old and shows "3 min".
  EXPECT_EQ(menuText(v.lines[0], t0 + 4 * minute + 30000), "192.168.1.50:9100 – state unknown – 1 slip, oldest 3 min");
  EXPECT_EQ(menuText(v.lines[1], t0 + 4 * minute + 30000), "Kitchen – out of paper – 2 slips, oldest 4 min");
  // At t0 + 30 s the oldest slip is 30000 ms old, which shows as "less than a minute".
  EXPECT_EQ(menuText(v.lines[1], t0 + 30000), "Kitchen – out of paper – 2 slips, oldest less than a minute");
  EXPECT_EQ(cancelText(kitchen), "Cancel the waiting slips of Kitchen");
  EXPECT_EQ(printerName({"Front printer", {}, 0}), "Front printer");
  EXPECT_EQ(printerName(PrinterKey{{}, "192.168.1.50", 9100}), "Printer at 192.168.1.50:9100");
}

// A tray that records what it was asked to show.
struct FakeTray : Tray {
  // The vectors belong to the test; the tray itself is moved into Alerts, so these pointers are
  // how the test sees what was shown.
  std::vector<TrayView>* views;
  std::vector<Notice>* notices;
  FakeTray(std::vector<TrayView>* v, std::vector<Notice>* n) : views(v), notices(n) {}
  void show(const TrayView& view) override { views->push_back(view); }
  void notify(const Notice& notice) override { notices->push_back(notice); }
};

TEST(Alerts, TheTrayIsToldOnlyWhatChanged) {
  std::vector<TrayView> views;
  std::vector<Notice> notices;
  std::int64_t now = 0;
  // now is captured by reference and stays 0 here; the second clock always returns t0.
  Alerts alerts(
      std::make_unique<FakeTray>(&views, &notices), [&] { return now; }, [] { return t0; });
  alerts.printer(state(kitchen, Readiness::notReady, "out of paper"));
  // The same state repeated must not produce a second view.
  alerts.printer(state(kitchen, Readiness::notReady, "out of paper"));
  alerts.job(job("j1", JobState::held, t0));
  // One view comes from the first printer call and one from the held job, so the duplicate added
  // nothing.
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].tip, "Kitchen: out of paper");
  EXPECT_EQ(views[1].tip, "1 slip waiting – Kitchen: out of paper");
  ASSERT_EQ(notices.size(), 1u);
  // The single notice is the not-ready one, raised when the slip is held on the unready printer.
  EXPECT_EQ(notices[0].kind, Notice::Kind::notReady);
  alerts.job(job("j1", JobState::canceled, t0));
  alerts.printer(state(kitchen, Readiness::ready));
  // Canceling and then the printer becoming ready each add a view; the last view hides the icon
  // and no new notice appears.
  ASSERT_EQ(views.size(), 4u);
  EXPECT_FALSE(views.back().shown);
  EXPECT_EQ(notices.size(), 1u);
}

#ifndef _WIN32
// Without a tray, the Alerts built from a home folder write views, notices and alerts as prefixed
// lines to the launcher log.
TEST(Alerts, TheLinuxBuildWritesThemToTheLog) {
  test::TempDir home;
  ASSERT_FALSE(makeDirs(logsFolder(home.str())));
  {
    Alerts alerts(home.str());
    alerts.printer(state(kitchen, Readiness::notReady, "out of paper"));
    alerts.job(job("j1", JobState::held, t0));
    alerts.job(job("j1", JobState::expired, t0, t0 + 15 * minute));
    alerts.printer(state(kitchen, Readiness::ready));
  }
  auto log = readFile(launcherLog(home.str()));
  ASSERT_TRUE(log);
  // Expected fragments, in the order they must appear in the log.
  const std::string lines[] = {
      "printers: Kitchen: out of paper\n",
      "printers: 1 slip waiting – Kitchen: out of paper\n",
      "attention: " + outOfPaper1 + "\n",
      "alert: Kitchen printer: 1 slip expired without printing – it was held 15 min.\n",
      "printers: nothing waits\n",
  };
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = log->find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\nin\n" << *log;
    // Searching resumes at the previous match's start, not after it, so a fragment must not appear
    // before the one listed ahead of it.
    if (found != std::string::npos) at = found;
  }
}
#endif

}  // namespace
}  // namespace kc
