// Answers one message box under Wine the way a user's key would, and only that box:
//   box_answer TITLE Return|Escape SECONDS
// Waits up to SECONDS for a shown box (dialog class "#32770") titled exactly
// TITLE, posts the key to the box's focused control, then waits for the box
// to go. A key typed on the display while a box does not take input yet is
// held and acted on later, possibly by the next box; a posted key goes to
// this box's own message queue, where its dialog loop reads it.
// Exit status: 0 answered and gone, 1 no such box, 2 the box stayed, 3 usage.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

struct Search {
  const wchar_t* title;
  HWND found = nullptr;
};

BOOL CALLBACK visit(HWND w, LPARAM p) {
  auto* s = reinterpret_cast<Search*>(p);
  wchar_t cls[16] = {};
  // Shown only: the dialog loop runs once the box is visible.
  if (!IsWindowVisible(w) || !GetClassNameW(w, cls, 16) || std::wcscmp(cls, L"#32770") != 0) return TRUE;
  int len = GetWindowTextLengthW(w);
  std::wstring text(std::size_t(len) + 1, L'\0');
  text.resize(std::size_t(GetWindowTextW(w, text.data(), len + 1)));
  if (text != s->title) return TRUE;
  s->found = w;
  return FALSE;
}

HWND findBox(const wchar_t* title) {
  Search s{title};
  EnumWindows(visit, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 3;
  UINT key = 0;
  if (std::wcscmp(argv[2], L"Return") == 0) key = VK_RETURN;
  if (std::wcscmp(argv[2], L"Escape") == 0) key = VK_ESCAPE;
  const unsigned long seconds = std::wcstoul(argv[3], nullptr, 10);
  if (!key || seconds == 0) return 3;

  HWND box = nullptr;
  for (ULONGLONG end = GetTickCount64() + seconds * 1000ULL; !(box = findBox(argv[1]));) {
    if (GetTickCount64() > end) return 1;
    Sleep(50);
  }
  // The key goes where a user's key would: the control with the focus in
  // the box's thread (its default button), else the box itself.
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  HWND to = box;
  DWORD thread = GetWindowThreadProcessId(box, nullptr);
  if (thread && GetGUIThreadInfo(thread, &gui) && gui.hwndFocus &&
      (gui.hwndFocus == box || IsChild(box, gui.hwndFocus)))
    to = gui.hwndFocus;
  const UINT scan = MapVirtualKeyW(key, MAPVK_VK_TO_VSC);
  if (!PostMessageW(to, WM_KEYDOWN, key, LPARAM(1 | (scan << 16))) ||
      !PostMessageW(to, WM_KEYUP, key, LPARAM(1 | (scan << 16) | (1u << 30) | (1u << 31))))
    return 2;
  // Posted once: a box that does not take the key is a fault to see.
  for (ULONGLONG end = GetTickCount64() + 30000; IsWindow(box); Sleep(50))
    if (GetTickCount64() > end) return 2;
  return 0;
}
