// The notification area's icon through a fake Shell_NotifyIconW: what is
// shown, when and how often. Wine's tray cannot show Windows' own, so the
// calls are checked as Microsoft documents them.
#include "tray_windows.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "wintext.h"

namespace kc {
namespace {

using namespace notifyarea;

// One recorded call to the notify function: its message and the NOTIFYICONDATAW fields the tests
// compare.
struct Call {
  DWORD message;
  UINT flags;
  std::wstring tip, info, infoTitle;
  DWORD infoFlags;
  UINT version;
};

struct Fake {
  std::vector<Call> calls;
  bool fail = false;
  // Every call is recorded, also when fail makes it return FALSE, so tests see the attempts the
  // shell refused. Each call must carry the full structure size, the icon id and the one window;
  // only NIM_ADD is checked for the callback message and the icon.
  NotifyFn fn() {
    return [this](DWORD m, NOTIFYICONDATAW* d) -> BOOL {
      EXPECT_EQ(d->cbSize, sizeof(NOTIFYICONDATAW));
      EXPECT_EQ(d->uID, iconId);
      EXPECT_EQ(d->hWnd, reinterpret_cast<HWND>(0x1234));
      if (m == NIM_ADD) {
        EXPECT_EQ(d->uCallbackMessage, iconMessage);
        EXPECT_EQ(d->hIcon, reinterpret_cast<HICON>(0x99));
      }
      calls.push_back({m, d->uFlags, d->szTip, d->szInfo, d->szInfoTitle, d->dwInfoFlags, d->uVersion});
      return !fail;
    };
  }
  // The message of each call in order, for comparing whole sequences.
  std::vector<DWORD> messages() const {
    std::vector<DWORD> out;
    for (const Call& c : calls) out.push_back(c.message);
    return out;
  }
};

// A view that asks for the icon with the given tip.
TrayView waiting(std::string tip) {
  TrayView v;
  v.shown = true;
  v.tip = std::move(tip);
  return v;
}

Notice notice(Notice::Kind k, std::string text) { return {k, PrinterKey{"Kitchen", {}, 0}, std::move(text)}; }

TEST(TrayIcon, AddedWhileSomethingWaitsAndGoneAfter) {
  Fake f;
  Icon icon(f.fn(), reinterpret_cast<HWND>(0x1234), reinterpret_cast<HICON>(0x99));
  // An empty view on an icon never added makes no call at all.
  icon.show(TrayView{});
  EXPECT_TRUE(f.calls.empty());
  icon.show(waiting("1 slip waiting – Kitchen: out of paper"));
  ASSERT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
  EXPECT_EQ(f.calls[0].flags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  // The UTF-8 en dash arrives as the single UTF-16 unit U+2013.
  EXPECT_EQ(f.calls[0].tip, L"1 slip waiting \u2013 Kitchen: out of paper");
  EXPECT_EQ(f.calls[1].version, UINT(NOTIFYICON_VERSION_4));
  icon.show(waiting("1 slip waiting – Kitchen: out of paper"));  // nothing new
  EXPECT_EQ(f.calls.size(), 2u);
  icon.show(waiting("2 slips waiting – Kitchen: out of paper"));
  ASSERT_EQ(f.calls.size(), 3u);
  EXPECT_EQ(f.calls[2].message, DWORD(NIM_MODIFY));
  // A changed tip alone is sent as NIM_MODIFY with only the tip flags, leaving icon and callback
  // as they were.
  EXPECT_EQ(f.calls[2].flags, UINT(NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(f.calls[2].tip, L"2 slips waiting \u2013 Kitchen: out of paper");
  icon.show(TrayView{});
  ASSERT_EQ(f.calls.size(), 4u);
  EXPECT_EQ(f.calls[3].message, DWORD(NIM_DELETE));
  EXPECT_FALSE(icon.added());
}

TEST(TrayIcon, NotificationsAreBalloonsOfTheirKind) {
  struct Case {
    Notice::Kind kind;
    DWORD flags;
  };
  const Case cases[] = {
      {Notice::Kind::notReady, NIIF_WARNING}, {Notice::Kind::printed, NIIF_INFO}, {Notice::Kind::lost, NIIF_ERROR}};
  for (const Case& c : cases) {
    Fake f;
    Icon icon(f.fn(), reinterpret_cast<HWND>(0x1234), reinterpret_cast<HICON>(0x99));
    icon.show(waiting("1 slip waiting"));
    // The text is the same for every kind; only infoFlags differs: warning for notReady, info for
    // printed, error for lost.
    icon.notify(notice(c.kind, "Kitchen printer: 1 slip expired without printing – it was held 15 min."));
    // Calls 0 and 1 are the NIM_ADD and NIM_SETVERSION of the waiting view, so the balloon is the
    // third.
    ASSERT_EQ(f.calls.size(), 3u);
    EXPECT_EQ(f.calls[2].message, DWORD(NIM_MODIFY));
    EXPECT_EQ(f.calls[2].flags, UINT(NIF_INFO));
    EXPECT_EQ(f.calls[2].infoTitle, L"Kelmor Print");
    EXPECT_EQ(f.calls[2].info, L"Kitchen printer: 1 slip expired without printing \u2013 it was held 15 min.");
    EXPECT_EQ(f.calls[2].infoFlags, c.flags);
  }
}

TEST(TrayIcon, ABalloonAfterEverythingPrintedKeepsTheIconUntilItGoes) {
  Fake f;
  Icon icon(f.fn(), reinterpret_cast<HWND>(0x1234), reinterpret_cast<HICON>(0x99));
  icon.show(waiting("1 slip waiting"));
  icon.show(TrayView{});
  icon.notify(notice(Notice::Kind::printed, "Kitchen printer: 1 waiting slip printed."));
  // Added for the balloon, which needs an icon to come from.
  EXPECT_EQ(f.messages(),
            (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_DELETE, NIM_ADD, NIM_SETVERSION, NIM_MODIFY}));
  icon.show(TrayView{});
  EXPECT_EQ(f.calls.size(), 6u);  // the balloon is still up
  // Only the end of the balloon removes an icon that nothing waits for any more.
  icon.balloonEnded();
  EXPECT_EQ(f.calls.back().message, DWORD(NIM_DELETE));
  EXPECT_FALSE(icon.added());
}

TEST(TrayIcon, AddedAgainWhenTheTaskbarRestarts) {
  Fake f;
  Icon icon(f.fn(), reinterpret_cast<HWND>(0x1234), reinterpret_cast<HICON>(0x99));
  icon.taskbarCreated();
  EXPECT_TRUE(f.calls.empty());  // nothing waits
  // The taskbar is not there yet when the first slip is held.
  f.fail = true;
  // This NIM_ADD fails, so no NIM_SETVERSION follows it, yet the call is still recorded.
  icon.show(waiting("1 slip waiting"));
  EXPECT_FALSE(icon.added());
  f.fail = false;
  icon.taskbarCreated();
  EXPECT_TRUE(icon.added());
  EXPECT_EQ(f.calls.back().message, DWORD(NIM_SETVERSION));
  // A second restart adds the icon again even though it was added, since a new taskbar has none.
  icon.taskbarCreated();
  EXPECT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_ADD, NIM_SETVERSION, NIM_ADD, NIM_SETVERSION}));
}

TEST(TrayIcon, TextsAreCutToTheirFields) {
  struct Case {
    std::string text;
    std::size_t size;
    std::wstring field;
  };
  // Size 8 leaves 7 units before the terminating zero: "Kitchen" fits, "Kitchens" is cut to 6
  // units plus the ellipsis, and the emoji, two UTF-16 units, is dropped whole when only one would
  // fit before the ellipsis, yet kept when "abcd" plus its two units make 6.
  const Case cases[] = {
      {"Kitchen", 8, L"Kitchen"},
      {"Kitchens", 8, L"Kitche\u2026"},
      {"abcde\xF0\x9F\x96\xA8x", 8, L"abcde\u2026"},  // a printer emoji: never half of it
      {"abcd\xF0\x9F\x96\xA8", 8, L"abcd\U0001F5A8"},
  };
  for (const Case& c : cases) {
    // The array is longer than size, so copyText has to stop at the size passed, not at the
    // array's length.
    wchar_t field[16];
    copyText(field, c.size, c.text);
    EXPECT_EQ(std::wstring(field), c.field) << c.text;
  }
}

TEST(TrayIcon, ANoticeTheShellDidNotTakeIsShownOnceTheIconIsBack) {
  Fake f;
  Icon icon(f.fn(), reinterpret_cast<HWND>(0x1234), reinterpret_cast<HICON>(0x99));
  // No taskbar yet: every call fails.
  f.fail = true;
  icon.show(waiting("1 slip waiting"));
  icon.notify(notice(Notice::Kind::lost, "Kitchen printer: 1 slip expired without printing – it was held 15 min."));
  // A milder one after it does not push the lost slip out.
  icon.notify(notice(Notice::Kind::notReady, "Kitchen printer: out of paper."));
  EXPECT_FALSE(icon.added());
  f.fail = false;
  // Only the calls after the taskbar returns are compared.
  f.calls.clear();
  icon.taskbarCreated();
  // One NIM_MODIFY: of the two notices refused while the icon was missing, only the lost one is
  // shown.
  ASSERT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY}));
  EXPECT_EQ(f.calls[2].info, L"Kitchen printer: 1 slip expired without printing – it was held 15 min.");
  EXPECT_EQ(f.calls[2].infoFlags, DWORD(NIIF_ERROR));
  // Shown once: the taskbar restarting again shows no old balloon.
  f.calls.clear();
  icon.taskbarCreated();
  EXPECT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
}

// The menu through fake calls: what it offers, and what each choice does.
struct FakeMenu {
  struct Item {
    UINT flags;
    UINT_PTR id;
    std::wstring text;
  };
  std::vector<Item> items;
  UINT_PTR choose = 0;
  bool yes = false;
  int asked = 0, destroyed = 0;
  std::wstring question;
  MenuCalls calls() {
    MenuCalls c;
    // A fixed handle that append checks for, so items go only to the menu that was created.
    c.create = [] { return reinterpret_cast<HMENU>(0x77); };
    c.append = [this](HMENU m, UINT flags, UINT_PTR id, const wchar_t* text) {
      EXPECT_EQ(m, reinterpret_cast<HMENU>(0x77));
      items.push_back({flags, id, text ? text : L""});
    };
    // The chosen command id; 0 is the menu closed without a choice.
    c.track = [this](HMENU) { return choose; };
    c.destroy = [this](HMENU) { ++destroyed; };
    c.ask = [this](const wchar_t* q, const wchar_t* caption) {
      ++asked;
      question = q;
      EXPECT_EQ(std::wstring(caption), L"Kelmor Print");
      // The answer to the question; only a yes may cancel.
      return yes;
    };
    return c;
  }
};

TEST(TrayMenu, OffersTheWaitingSlipsAndCancelsOnlyOnceAskedAndAgreed) {
  // A fixed clock makes the ages of the oldest slips exact: 30000 ms reads "less than a minute"
  // and 4 * 60000 ms reads "4 min".
  const std::int64_t wall = 1765843200000;
  const std::vector<TrayView::Line> lines = {
      {PrinterKey{"Bar", {}, 0}, "ready", 1, wall - 30000},
      {PrinterKey{"Kitchen 🍳", {}, 0}, "out of paper", 2, wall - 4 * 60000},
  };
  struct Case {
    const char* what;
    UINT_PTR choose;
    bool yes;
    int asked;
    std::vector<PrinterKey> canceled;
  };
  // Cancel ids are 100 plus the printer's line index, 100 for Bar and 101 for Kitchen; 1 and 102
  // match no cancel item and ask nothing.
  const Case cases[] = {
      {"closed without a choice", 0, true, 0, {}},
      {"a grayed line", 1, true, 0, {}},
      {"cancel Bar, then no", 100, false, 1, {}},
      {"cancel Kitchen, then yes", 101, true, 1, {PrinterKey{"Kitchen 🍳", {}, 0}}},
      {"a command it never offered", 102, true, 0, {}},
  };
  for (const Case& c : cases) {
    FakeMenu m;
    m.choose = c.choose;
    m.yes = c.yes;
    std::vector<PrinterKey> canceled;
    runMenu(m.calls(), lines, wall, [&](const PrinterKey& k) { canceled.push_back(k); });
    EXPECT_EQ(m.asked, c.asked) << c.what;
    EXPECT_EQ(canceled, c.canceled) << c.what;
    // The menu is destroyed exactly once, whatever was chosen.
    EXPECT_EQ(m.destroyed, 1) << c.what;
    // A line per printer, grayed; a separator; a cancel line per printer;
    // nothing else (nothing stops the helper).
    ASSERT_EQ(m.items.size(), 5u) << c.what;
    EXPECT_EQ(m.items[0].text, widenLossy("Bar – ready – 1 slip, oldest less than a minute"));
    EXPECT_EQ(m.items[1].text, widenLossy("Kitchen 🍳 – out of paper – 2 slips, oldest 4 min"));
    EXPECT_EQ(m.items[0].flags, UINT(MF_STRING | MF_GRAYED));
    EXPECT_EQ(m.items[2].flags, UINT(MF_SEPARATOR));
    EXPECT_EQ(m.items[3].text, widenLossy("Cancel the waiting slips of Bar"));
    EXPECT_EQ(m.items[4].text, widenLossy("Cancel the waiting slips of Kitchen 🍳"));
    EXPECT_EQ(m.items[3].id, 100u);
    EXPECT_EQ(m.items[4].id, 101u);
    if (c.asked) {
      EXPECT_NE(m.question.find(L"will not print"), std::wstring::npos) << c.what;
    }
  }
  // Nothing waits: an empty menu, nothing asked.
  FakeMenu empty;
  empty.choose = 100;
  // With no lines nothing is appended, so even a returned 100 must not cancel; the callback fails
  // the test if it runs.
  runMenu(empty.calls(), {}, wall, [](const PrinterKey&) { ADD_FAILURE(); });
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.asked, 0);
}

TEST(TrayIcon, AWaitingLostSlipIsNeverPushedOutByMilderNotices) {
  std::deque<Notice> queue;
  queueNotice(queue, notice(Notice::Kind::lost, "lost 1"));
  // Twenty milder notices overflow the queue; the lost one stays at the front and the newest
  // not-ready ones fill the rest.
  for (int i = 0; i < 20; ++i) queueNotice(queue, notice(Notice::Kind::notReady, "not ready " + std::to_string(i)));
  ASSERT_EQ(queue.size(), noticesWaiting);
  EXPECT_EQ(queue.front().text, "lost 1");
  EXPECT_EQ(queue.back().text, "not ready 19");
  // Only lost ones: the oldest goes for a newer lost one, never for a milder.
  for (int i = 2; i < 12; ++i) queueNotice(queue, notice(Notice::Kind::lost, "lost " + std::to_string(i)));
  // A printed notice that reaches a queue full of lost ones is dropped rather than kept in their
  // place.
  queueNotice(queue, notice(Notice::Kind::printed, "printed"));
  ASSERT_EQ(queue.size(), noticesWaiting);
  for (const Notice& n : queue) EXPECT_EQ(n.kind, Notice::Kind::lost) << n.text;
  EXPECT_EQ(queue.back().text, "lost 11");
}

}  // namespace
}  // namespace kc
