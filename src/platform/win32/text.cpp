#include "platform/win32/text.hpp"

#include <limits>

namespace vexil::platform::win32 {

Result<std::wstring> Utf8ToWide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Error::New("invalid argument");
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Error::New("text too long");
  }
  const int inLen = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), inLen, nullptr, 0);
  if (n <= 0) return LastError();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), inLen, out.data(), n);
  if (n <= 0) return LastError();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::string();
  }
  const int inLen = static_cast<int>(text.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), inLen, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), inLen, out.data(), n, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Error WindowsError(DWORD code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[512];
  DWORD n = ::FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (n == 0) {
    n = ::FormatMessageW(kFlags, nullptr, code, 0, buffer, static_cast<DWORD>(std::size(buffer)),
                         nullptr);
  }
  if (n == 0) return Errorf("winapi error #%d", code);
  while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) --n;
  return Error::New(WideToUtf8(std::wstring_view(buffer, n)));
}

Error LastError() { return WindowsError(::GetLastError()); }

}  // namespace vexil::platform::win32
