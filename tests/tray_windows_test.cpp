// The notification area's icon through a fake Shell_NotifyIconW: what is
// shown, when and how often. Wine's tray cannot show Windows' own, so the
// calls are checked as Microsoft documents them.
#include "tray_windows.h"

#include <gtest/gtest.h>

#include <vector>

namespace kc {
namespace {

using namespace notifyarea;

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
  std::vector<DWORD> messages() const {
    std::vector<DWORD> out;
    for (const Call& c : calls) out.push_back(c.message);
    return out;
  }
};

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
  icon.show(TrayView{});
  EXPECT_TRUE(f.calls.empty());
  icon.show(waiting("1 slip waiting – Kitchen: out of paper"));
  ASSERT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION}));
  EXPECT_EQ(f.calls[0].flags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
  EXPECT_EQ(f.calls[0].tip, L"1 slip waiting \u2013 Kitchen: out of paper");
  EXPECT_EQ(f.calls[1].version, UINT(NOTIFYICON_VERSION_4));
  icon.show(waiting("1 slip waiting – Kitchen: out of paper"));  // nothing new
  EXPECT_EQ(f.calls.size(), 2u);
  icon.show(waiting("2 slips waiting – Kitchen: out of paper"));
  ASSERT_EQ(f.calls.size(), 3u);
  EXPECT_EQ(f.calls[2].message, DWORD(NIM_MODIFY));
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
    icon.notify(notice(c.kind, "Kitchen printer: 1 slip expired without printing – it was held 15 min."));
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
  icon.show(waiting("1 slip waiting"));
  EXPECT_FALSE(icon.added());
  f.fail = false;
  icon.taskbarCreated();
  EXPECT_TRUE(icon.added());
  EXPECT_EQ(f.calls.back().message, DWORD(NIM_SETVERSION));
  icon.taskbarCreated();
  EXPECT_EQ(f.messages(), (std::vector<DWORD>{NIM_ADD, NIM_ADD, NIM_SETVERSION, NIM_ADD, NIM_SETVERSION}));
}

TEST(TrayIcon, TextsAreCutToTheirFields) {
  struct Case {
    std::string text;
    std::size_t size;
    std::wstring field;
  };
  const Case cases[] = {
      {"Kitchen", 8, L"Kitchen"},
      {"Kitchens", 8, L"Kitche\u2026"},
      {"abcde\xF0\x9F\x96\xA8x", 8, L"abcde\u2026"},  // a printer emoji: never half of it
      {"abcd\xF0\x9F\x96\xA8", 8, L"abcd\U0001F5A8"},
  };
  for (const Case& c : cases) {
    wchar_t field[16];
    copyText(field, c.size, c.text);
    EXPECT_EQ(std::wstring(field), c.field) << c.text;
  }
}

}  // namespace
}  // namespace kc
