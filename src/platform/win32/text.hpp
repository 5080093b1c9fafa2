#pragma once
// UTF-8 and UTF-16 conversions and system error texts for the Windows implementations.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/win32/windows.hpp"

namespace vexil::platform::win32 {

// UTF-8 to UTF-16 for a Windows call. Invalid sequences become U+FFFD; an embedded NUL is
// refused, since the system would read the text only up to it.
Result<std::wstring> Utf8ToWide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);

// The system's text for an error code, without the trailing line break, e.g. "Access is
// denied."; "winapi error #<code>" when the system has none.
Error WindowsError(DWORD code);
// WindowsError(GetLastError()).
Error LastError();

}  // namespace vexil::platform::win32
