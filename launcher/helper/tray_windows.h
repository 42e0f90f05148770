// The notification area's icon, as calls of Shell_NotifyIconW: apart from
// its window and thread (tray_windows.cpp), so that tests can put their own
// function in place of shell32's and see what was shown, when and how often.
// Windows only.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <functional>
#include <string>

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

  NotifyFn notify_;
  HWND window_;
  HICON icon_;
  TrayView view_;
  bool added_ = false;
  bool balloon_ = false;  // a balloon is up
};

// `text` in UTF-16 in a field of `size` characters with its terminator, cut
// at a character's boundary with "…" when it does not fit.
void copyText(wchar_t* field, std::size_t size, std::string_view text);

}  // namespace kc::notifyarea
