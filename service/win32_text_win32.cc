/*
 * Converts text by calling the Windows API twice, once with no buffer to learn the size and once
 * to fill a string of that size.
 */
#include <windows.h>

#include "service/win32_text.h"

namespace tess {

std::wstring widen_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow_utf16(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // Length -1 makes the API read up to the terminator and count it: "ab" gives 3, and the resize
  // below leaves 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(size > 0 ? size - 1 : 0));  // the terminating NUL
  return narrow;
}

}  // namespace tess
