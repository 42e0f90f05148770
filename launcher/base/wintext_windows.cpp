// UTF-8 <-> UTF-16 at the Win32 boundary, and the system's error texts.
#include "wintext.h"

#include <windows.h>

#include <algorithm>

namespace kc {

std::optional<std::wstring> widen(std::string_view s) {
  // Checked first because the conversion calls take explicit lengths and would carry an embedded
  // NUL into the wide string.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::wstring w;
  if (s.empty()) return w;
  // The first call, given no buffer, returns the needed UTF-16 length and the second call fills
  // the buffer. Empty input returns early because a zero length makes the call fail.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  w.resize(std::size_t(n));
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::wstring widenLossy(std::string_view s) {
  std::string clean(s);
  clean.erase(std::remove(clean.begin(), clean.end(), '\0'), clean.end());
  // Once the NULs are removed, widen cannot return nothing, so the dereference holds.
  return *widen(clean);
}

std::string narrow(std::wstring_view w) {
  std::string s;
  if (w.empty()) return s;
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  s.resize(std::size_t(n));
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = narrow(std::wstring_view(buf, n));
    // Cuts trailing line breaks, spaces and periods from the system text; if nothing is left, or
    // FormatMessageW failed, the numbered fallback text is used.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  // FormatMessageW allocated this buffer, so it must be freed with LocalFree.
  if (buf) LocalFree(buf);
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
}

}  // namespace kc
