// Text conversions at the Win32 boundary: UTF-8 inside the program, UTF-16
// in the Windows API. Compiled only on Windows.
#pragma once

#include <string>

namespace tess {

std::wstring widen_utf8(const std::string& text);
// Invalid UTF-16 becomes U+FFFD.
std::string narrow_utf16(const wchar_t* text);

// What the service binding reports for a failed system call.
inline constexpr const char* kWinApiError = "IO error in winapi call";

}  // namespace tess
