// The notification area's icon, as calls of Shell_NotifyIconW: apart from
// its window and thread (tray_windows.cpp), so that tests can put their own
// function in place of shell32's and see what was shown, when and how often.
// Windows only.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray.h"

namespace kc::notifyarea {

// The message the icon sends its window (mouse, balloon).
constexpr UINT iconMessage = WM_APP + 2;
constexpr UINT iconId = 1;
constexpr const char* title = "Kelmor Print";
// A balloon whose end the shell never reports is taken for gone after this
// long (Windows shows one for a few seconds).
constexpr UINT balloonLimit = 20000;

using NotifyFn = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;

// The icon of one window: added when something waits, its tooltip kept up
// to date, removed when nothing waits; a notification as a balloon (which
// Windows 10 and 11 show as a toast). Every call on the window's thread.
class Icon {
 public:
  Icon(NotifyFn notify, HWND window, HICON icon) : notify_(std::move(notify)), window_(window), icon_(icon) {}
  void show(const TrayView& view);
  void notify(const Notice& notice);
  // The taskbar was made again (explorer restarted): the icon is added anew.
  void taskbarCreated();
  // The balloon went (timed out, clicked, closed): an icon shown only for
  // it goes too.
  void balloonEnded();
  bool added() const { return added_; }
  // Shown only for a balloon that is still up.
  bool onlyForBalloon() const { return added_ && balloon_ && !view_.shown; }

 private:
  NOTIFYICONDATAW data(UINT flags) const;
  void add();
  void remove();

  void balloon(const Notice& notice);

  NotifyFn notify_;
  HWND window_;
  HICON icon_;
  TrayView view_;
  bool added_ = false;
  bool balloon_ = false;  // a balloon is up
  // A notice the shell did not take (no taskbar yet, or a failed call): it
  // is shown once the icon is there again, a lost slip before any other.
  std::optional<Notice> unshown_;
};

// Notices wait for the window's thread in `queue`: a screen full of them
// helps nobody, so the newest few are kept, and a lost slip's before any
// milder one.
constexpr std::size_t noticesWaiting = 8;
void queueNotice(std::deque<Notice>& queue, Notice notice);

// The icon's menu, as calls, so that tests can see what it offers and what
// a choice does.
struct MenuCalls {
  std::function<HMENU()> create;
  std::function<void(HMENU menu, UINT flags, UINT_PTR id, const wchar_t* text)> append;
  std::function<UINT_PTR(HMENU menu)> track;  // the command chosen, 0 for none
  std::function<void(HMENU menu)> destroy;
  // Asks the person; true for yes.
  std::function<bool(const wchar_t* question, const wchar_t* caption)> ask;
};

// A line per printer with waiting slips at `wall` (ms since 1970), then a
// cancel line for each; nothing else (nothing stops the helper). A cancel
// line asks once, and only a yes cancels (`cancel`).
void runMenu(const MenuCalls& calls, const std::vector<TrayView::Line>& lines, std::int64_t wall,
             const std::function<void(const PrinterKey&)>& cancel);

// `text` in UTF-16 in a field of `size` characters with its terminator, cut
// at a character's boundary with "…" when it does not fit.
void copyText(wchar_t* field, std::size_t size, std::string_view text);

}  // namespace kc::notifyarea
