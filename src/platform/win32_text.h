#pragma once
// UTF-8 <-> UTF-16 at the Win32 boundary (used only by the *_win32.cpp files).
// Invalid input is replaced, never rejected: a name the system gave us always
// converts.
#include <string>
#include <string_view>

namespace quill::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error code, without the trailing line break.
std::string error_text(unsigned long code);

}  // namespace quill::platform::win32
