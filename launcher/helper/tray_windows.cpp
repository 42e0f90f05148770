// The alerts in the notification area: an icon with its tooltip and menu,
// and balloon notifications, on a hidden window of its own on a thread of
// its own. user32 and shell32 are bound at run time, like the other system
// libraries.
#include "tray_windows.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "dynlib.h"
#include "wintext.h"

namespace kc {

namespace notifyarea {

// Fits `text` into a fixed wide field of `size` characters counting its terminator. A text too
// long is cut to `size` - 2 characters plus an ellipsis: with `size` 128 and 200 characters, 126
// are kept, or 125 when the 126th is a high surrogate, then the ellipsis and the 0 fill the field
// exactly. It needs `size` of at least 2.
void copyText(wchar_t* field, std::size_t size, std::string_view text) {
  std::wstring w = widenLossy(text);
  if (w.size() >= size) {
    std::size_t keep = size - 2;
    // Never half of a surrogate pair.
    if (keep > 0 && w[keep - 1] >= 0xD800 && w[keep - 1] <= 0xDBFF) --keep;
    w.resize(keep);
    w += L'\u2026';
  }
  std::copy(w.begin(), w.end(), field);
  field[w.size()] = 0;
}

// Every call to the shell names the icon by this window and `iconId`, so each request built here
// addresses the same icon.
NOTIFYICONDATAW Icon::data(UINT flags) const {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window_;
  d.uID = iconId;
  d.uFlags = flags;
  return d;
}

// On a failed add `added_` stays false, and the icon is tried again on the next show, notice or
// TaskbarCreated. Version 4 makes the shell put the event in the low word of the callback's
// lparam, which windowProc reads.
void Icon::add() {
  NOTIFYICONDATAW d = data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  d.uCallbackMessage = iconMessage;
  d.hIcon = icon_;
  copyText(d.szTip, std::size(d.szTip), view_.tip.empty() ? title : view_.tip);
  if (!notify_(NIM_ADD, &d)) return;
  added_ = true;
  NOTIFYICONDATAW v = data(0);
  v.uVersion = NOTIFYICON_VERSION_4;
  (void)notify_(NIM_SETVERSION, &v);
}

// A balloon goes with its icon, so its flag is cleared too.
void Icon::remove() {
  if (!added_) return;
  NOTIFYICONDATAW d = data(0);
  (void)notify_(NIM_DELETE, &d);
  added_ = false;
  balloon_ = false;
}

void Icon::show(const TrayView& view) {
  // Taken before `view_` is overwritten, so a tooltip is sent only when it differs.
  const bool tipChanged = view.tip != view_.tip;
  view_ = view;
  if (!view.shown) {
    // A balloon still up keeps the icon until it goes.
    if (!balloon_) remove();
    return;
  }
  if (!added_) {
    add();
    // A notice that came while the icon could not be added is shown now.
    if (added_ && unshown_) balloon(*unshown_);
    return;
  }
  if (!tipChanged) return;
  NOTIFYICONDATAW d = data(NIF_TIP | NIF_SHOWTIP);
  copyText(d.szTip, std::size(d.szTip), view.tip);
  (void)notify_(NIM_MODIFY, &d);
}

// Keeps one notice waiting to be shown: a new one replaces it, except that a waiting lost slip
// stays when the new one is milder. The icon is added even when the view is not shown, so a
// balloon can appear on its own.
void Icon::notify(const Notice& notice) {
  // A lost slip is never pushed out by a later, milder notice.
  if (!unshown_ || notice.kind == Notice::Kind::lost || unshown_->kind != Notice::Kind::lost) unshown_ = notice;
  if (!added_) add();
  // Not added: the notice stays in `unshown_` for a later add.
  if (!added_) return;
  balloon(*unshown_);
}

// Only a balloon the shell took clears the waiting notice; a refused one is tried again with the
// next add.
void Icon::balloon(const Notice& notice) {
  NOTIFYICONDATAW d = data(NIF_INFO);
  copyText(d.szInfoTitle, std::size(d.szInfoTitle), title);
  copyText(d.szInfo, std::size(d.szInfo), notice.text);
  d.dwInfoFlags = notice.kind == Notice::Kind::lost      ? NIIF_ERROR
                  : notice.kind == Notice::Kind::printed ? NIIF_INFO
                                                         : NIIF_WARNING;
  if (!notify_(NIM_MODIFY, &d)) return;
  balloon_ = true;
  unshown_.reset();
}

// After the taskbar is made again, the old icon is gone, so it is added anew when a view or a
// notice needs it.
void Icon::taskbarCreated() {
  // Also when the first add failed: the taskbar was not there yet.
  added_ = false;
  balloon_ = false;
  if (view_.shown || unshown_) add();
  if (added_ && unshown_) balloon(*unshown_);
}

// An icon kept only for its balloon goes once the balloon ends.
void Icon::balloonEnded() {
  balloon_ = false;
  if (!view_.shown) remove();
}

// Keeps at most `noticesWaiting` notices. When full, the oldest milder notice makes room; when all
// are lost ones, a milder newcomer is dropped, and a lost one pushes out the oldest.
void queueNotice(std::deque<Notice>& queue, Notice notice) {
  if (queue.size() >= noticesWaiting) {
    auto mild = std::find_if(queue.begin(), queue.end(), [](const Notice& n) { return n.kind != Notice::Kind::lost; });
    if (mild == queue.end() && notice.kind != Notice::Kind::lost) return;  // lost ones only: they stay
    queue.erase(mild != queue.end() ? mild : queue.begin());
  }
  queue.push_back(std::move(notice));
}

// Cancel lines get ids from here up, one per line in order; the grayed lines have id 0, which is
// also what an untaken menu returns, so both fall under the check below. With three lines, 102
// cancels the third line's printer.
constexpr UINT_PTR firstCancel = 100;

void runMenu(const MenuCalls& calls, const std::vector<TrayView::Line>& lines, std::int64_t wall,
             const std::function<void(const PrinterKey&)>& cancel) {
  HMENU m = calls.create();
  if (!m) return;
  for (const TrayView::Line& line : lines) {
    std::wstring text = widenLossy(menuText(line, wall));
    calls.append(m, MF_STRING | MF_GRAYED, 0, text.c_str());
  }
  if (!lines.empty()) calls.append(m, MF_SEPARATOR, 0, nullptr);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::wstring text = widenLossy(cancelText(lines[i].printer));
    calls.append(m, MF_STRING, firstCancel + i, text.c_str());
  }
  const UINT_PTR chosen = calls.track(m);
  // The menu is destroyed before the question box opens, so it does not stay up behind it.
  calls.destroy(m);
  if (chosen < firstCancel || chosen - firstCancel >= lines.size() || !cancel) return;
  const PrinterKey& printer = lines[chosen - firstCancel].printer;
  std::wstring question = widenLossy("The waiting slips of " + printer.label() + " will not print. Cancel them?");
  std::wstring caption = widenLossy(title);
  // Nothing is cancelled unless the person answers yes; the box defaults to no.
  if (calls.ask(question.c_str(), caption.c_str())) cancel(printer);
}

}  // namespace notifyarea

namespace {

using namespace notifyarea;

// Posted by the other threads to wake the window's thread after they store a view or a notice.
constexpr UINT changedMessage = WM_APP + 1;
constexpr UINT_PTR balloonTimer = 1;

// The window system's calls, bound on first use.
struct User32 {
  DynamicLibrary user32{"user32.dll"};
  DynamicLibrary shell32{"shell32.dll"};
  template <class Fn>
  Fn bind(DynamicLibrary& lib, const char* name) {
    LoadFailure failure;
    return reinterpret_cast<Fn>(lib.function(name, failure));
  }
  decltype(&::RegisterClassExW) registerClass = bind<decltype(&::RegisterClassExW)>(user32, "RegisterClassExW");
  decltype(&::CreateWindowExW) createWindow = bind<decltype(&::CreateWindowExW)>(user32, "CreateWindowExW");
  decltype(&::DefWindowProcW) defWindowProc = bind<decltype(&::DefWindowProcW)>(user32, "DefWindowProcW");
  decltype(&::GetMessageW) getMessage = bind<decltype(&::GetMessageW)>(user32, "GetMessageW");
  decltype(&::TranslateMessage) translateMessage = bind<decltype(&::TranslateMessage)>(user32, "TranslateMessage");
  decltype(&::DispatchMessageW) dispatchMessage = bind<decltype(&::DispatchMessageW)>(user32, "DispatchMessageW");
  decltype(&::PostMessageW) postMessage = bind<decltype(&::PostMessageW)>(user32, "PostMessageW");
  decltype(&::RegisterWindowMessageW) registerMessage =
      bind<decltype(&::RegisterWindowMessageW)>(user32, "RegisterWindowMessageW");
  decltype(&::LoadIconW) loadIcon = bind<decltype(&::LoadIconW)>(user32, "LoadIconW");
  decltype(&::CreatePopupMenu) createMenu = bind<decltype(&::CreatePopupMenu)>(user32, "CreatePopupMenu");
  decltype(&::AppendMenuW) appendMenu = bind<decltype(&::AppendMenuW)>(user32, "AppendMenuW");
  decltype(&::TrackPopupMenu) trackMenu = bind<decltype(&::TrackPopupMenu)>(user32, "TrackPopupMenu");
  decltype(&::DestroyMenu) destroyMenu = bind<decltype(&::DestroyMenu)>(user32, "DestroyMenu");
  decltype(&::SetForegroundWindow) foreground = bind<decltype(&::SetForegroundWindow)>(user32, "SetForegroundWindow");
  decltype(&::GetCursorPos) cursor = bind<decltype(&::GetCursorPos)>(user32, "GetCursorPos");
  decltype(&::DestroyWindow) destroyWindow = bind<decltype(&::DestroyWindow)>(user32, "DestroyWindow");
  decltype(&::PostQuitMessage) postQuit = bind<decltype(&::PostQuitMessage)>(user32, "PostQuitMessage");
  decltype(&::SetTimer) setTimer = bind<decltype(&::SetTimer)>(user32, "SetTimer");
  decltype(&::KillTimer) killTimer = bind<decltype(&::KillTimer)>(user32, "KillTimer");
  decltype(&::MessageBoxW) messageBox = bind<decltype(&::MessageBoxW)>(user32, "MessageBoxW");
  decltype(&::GetDesktopWindow) desktop = bind<decltype(&::GetDesktopWindow)>(user32, "GetDesktopWindow");
  decltype(&::Shell_NotifyIconW) notifyIcon = bind<decltype(&::Shell_NotifyIconW)>(shell32, "Shell_NotifyIconW");

  // `desktop` is left out, so it is checked before its one call.
  bool complete() const {
    return registerClass && createWindow && defWindowProc && getMessage && translateMessage && dispatchMessage &&
           postMessage && registerMessage && loadIcon && createMenu && appendMenu && trackMenu && destroyMenu &&
           foreground && cursor && destroyWindow && postQuit && setTimer && killTimer && messageBox && notifyIcon;
  }
};

std::int64_t wallNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// What the window's thread and the others share.
struct Shared {
  User32 calls;
  std::function<void(const PrinterKey&)> cancel;
  std::mutex m;
  std::condition_variable made;
  bool ready = false;
  HWND window = nullptr;
  // What waits for the window's thread.
  std::optional<TrayView> view;
  std::deque<Notice> notices;
  // On the window's thread only.
  std::optional<Icon> icon;
  TrayView shown;
  UINT taskbarCreated = 0;
};

// The one tray of the process: its window's procedure finds it here.
Shared* current = nullptr;

// Runs on the window's thread and shows `s.shown`, the last view applied there, not one still
// waiting.
void menu(Shared& s) {
  MenuCalls calls;
  calls.create = [&] { return s.calls.createMenu(); };
  calls.append = [&](HMENU m, UINT flags, UINT_PTR id, const wchar_t* text) {
    (void)s.calls.appendMenu(m, flags, id, text);
  };
  calls.track = [&](HMENU m) {
    POINT at{};
    s.calls.cursor(&at);
    // Without this the menu does not close when the person clicks elsewhere.
    s.calls.foreground(s.window);
    return UINT_PTR(
        s.calls.trackMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, s.window, nullptr));
  };
  calls.destroy = [&](HMENU m) { s.calls.destroyMenu(m); };
  calls.ask = [&](const wchar_t* question, const wchar_t* caption) {
    return s.calls.messageBox(s.window, question, caption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  };
  runMenu(calls, s.shown.lines, wallNow(), s.cancel);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Shared* s = current;
  // Messages before the icon exists, such as those sent while the window is being made, get
  // default handling.
  if (!s || !s->icon) return s ? s->calls.defWindowProc(hwnd, message, wparam, lparam) : 0;
  if (message == changedMessage) {
    std::optional<TrayView> view;
    std::deque<Notice> notices;
    {
      std::lock_guard lock(s->m);
      // Moving out of the optional leaves it engaged, so it is reset to mark that no view waits.
      view = std::move(s->view);
      s->view.reset();
      notices.swap(s->notices);
    }
    if (view) {
      s->shown = *view;
      s->icon->show(*view);
    }
    for (const Notice& n : notices) s->icon->notify(n);
    // An icon up only for a balloon is taken down after `balloonLimit` even if the shell never
    // says the balloon ended.
    if (s->icon->onlyForBalloon()) s->calls.setTimer(hwnd, balloonTimer, balloonLimit, nullptr);
    return 0;
  }
  if (message == WM_TIMER && wparam == balloonTimer) {
    s->calls.killTimer(hwnd, balloonTimer);
    s->icon->balloonEnded();
    return 0;
  }
  if (message == iconMessage) {
    switch (LOWORD(lparam)) {
      case WM_CONTEXTMENU:
      case WM_RBUTTONUP:
      case NIN_SELECT:
      case NIN_KEYSELECT: menu(*s); break;
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
      case NIN_BALLOONUSERCLICK: s->icon->balloonEnded(); break;
    }
    return 0;
  }
  // A zero id means TaskbarCreated could not be registered; the check keeps message 0 from
  // matching it.
  if (s->taskbarCreated && message == s->taskbarCreated) {
    s->icon->taskbarCreated();
    if (s->icon->onlyForBalloon()) s->calls.setTimer(hwnd, balloonTimer, balloonLimit, nullptr);
    return 0;
  }
  if (message == WM_CLOSE) {
    // The empty view hides the icon unless a balloon holds it; `balloonEnded` then removes it in
    // that case too.
    s->icon->show(TrayView{});
    s->icon->balloonEnded();
    s->calls.destroyWindow(hwnd);
    return 0;
  }
  if (message == WM_DESTROY) {
    // Ends the message loop in windowThread.
    s->calls.postQuit(0);
    return 0;
  }
  return s->calls.defWindowProc(hwnd, message, wparam, lparam);
}

void windowThread(std::shared_ptr<Shared> s) {
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = self;
  wc.lpszClassName = L"KelmorPrintTray";
  HWND hwnd = nullptr;
  // When the class cannot be registered, `hwnd` stays null and the thread ends after publishing
  // it.
  if (s->calls.registerClass(&wc))
    // A top-level window that is never shown: a message-only one would not
    // hear TaskbarCreated, which goes to top-level windows.
    hwnd = s->calls.createWindow(0, wc.lpszClassName, L"Kelmor Print", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                 self, nullptr);
  if (hwnd) {
    s->taskbarCreated = s->calls.registerMessage(L"TaskbarCreated");
    HICON icon = s->calls.loadIcon(nullptr, IDI_WARNING);
    User32* calls = &s->calls;
    // The pointer stays valid for the thread's life, since the thread holds `s`.
    s->icon.emplace([calls](DWORD m, NOTIFYICONDATAW* d) { return calls->notifyIcon(m, d); }, hwnd, icon);
  }
  {
    std::lock_guard lock(s->m);
    s->window = hwnd;
    // Published under the lock, so show and notify start posting only once the window exists.
    s->ready = true;
  }
  s->made.notify_all();
  if (!hwnd) return;
  // Whatever came before the window was there.
  s->calls.postMessage(hwnd, changedMessage, 0, 0);
  MSG msg;
  // Ends on WM_QUIT (0) or on an error (-1).
  while (s->calls.getMessage(&msg, nullptr, 0, 0) > 0) {
    s->calls.translateMessage(&msg);
    s->calls.dispatchMessage(&msg);
  }
}

class WindowsTray : public Tray {
 public:
  explicit WindowsTray(std::function<void(const PrinterKey&)> cancel) : s_(std::make_shared<Shared>()) {
    s_->cancel = std::move(cancel);
    // Only one tray per process can own the window. Otherwise this one stays without a window:
    // show and notify only store, and the bounded notice queue keeps that small.
    if (!s_->calls.complete() || current) return;
    // The window system's first use is made here, before the window's
    // thread exists: made there, it races the threads the server starts
    // next, which under Wine can deadlock them all.
    if (s_->calls.desktop) (void)s_->calls.desktop();
    // Set before the thread starts, so windowProc finds it from its first message.
    current = s_.get();
    try {
      std::thread(windowThread, s_).detach();
    } catch (...) {
      // With no thread, a later tray may try again.
      current = nullptr;
    }
  }
  ~WindowsTray() override {
    // The thread's own reference keeps Shared alive after this object goes.
    std::unique_lock lock(s_->m);
    // The icon goes with the helper; the thread ends on its own, since a
    // question box of its menu may still be open.
    if (s_->window) s_->calls.postMessage(s_->window, WM_CLOSE, 0, 0);
  }
  // Several shows before the thread wakes come down to the last one.
  void show(const TrayView& view) override {
    std::lock_guard lock(s_->m);
    s_->view = view;
    wake();
  }
  void notify(const Notice& notice) override {
    std::lock_guard lock(s_->m);
    queueNotice(s_->notices, notice);
    wake();
  }

 private:
  void wake() {
    if (s_->window) s_->calls.postMessage(s_->window, changedMessage, 0, 0);
  }
  std::shared_ptr<Shared> s_;
};

}  // namespace

// `home` is not needed here; the alerts go to the notification area.
std::unique_ptr<Tray> systemTray(const std::string&, std::function<void(const PrinterKey&)> cancel) {
  return std::make_unique<WindowsTray>(std::move(cancel));
}

}  // namespace kc
