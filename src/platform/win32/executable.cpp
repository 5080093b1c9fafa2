#include "platform/executable.hpp"

#include <algorithm>
#include <vector>

#include "platform/win32/text.hpp"

namespace vexil::platform {

Result<std::string> ExecutablePath() {
  // The longest path the system hands out is 32767 characters; grow the buffer up to that.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return Errorf("GetModuleFileName: %w", win32::LastError());
    if (n < size && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return win32::WideToUtf8(std::wstring_view(buffer.data(), n));
    }
    if (buffer.size() >= 32768) {
      return Errorf("GetModuleFileName: %w", win32::WindowsError(ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, 32768));
  }
}

}  // namespace vexil::platform
