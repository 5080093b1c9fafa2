#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"

namespace vexil::platform {

namespace {

// The C runtime's descriptors would translate "\n" to "\r\n" in text mode; the handles are used
// directly, and the runtime's descriptors are switched to binary mode once for anyone else.
void binaryModeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
  });
}

Error writeAll(DWORD which, std::span<const std::uint8_t> data) {
  binaryModeOnce();
  HANDLE h = ::GetStdHandle(which);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return Errorf("write: no standard stream");
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max() / 2));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return Errorf("write: %w", win32::LastError());
    if (written == 0) return Errorf("write: %w", win32::WindowsError(ERROR_WRITE_FAULT));
    data = data.subspan(written);
  }
  return {};
}

}  // namespace

void UseBinaryStandardStreams() { binaryModeOnce(); }

Result<std::size_t> ReadStdin(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::size_t{0};
  binaryModeOnce();
  HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return std::size_t{0};
  DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max() / 2));
  DWORD got = 0;
  if (!::ReadFile(h, buffer.data(), chunk, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    // A closed pipe is the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return Errorf("read: %w", win32::WindowsError(code));
  }
  return static_cast<std::size_t>(got);
}

Error WriteStdout(std::span<const std::uint8_t> data) { return writeAll(STD_OUTPUT_HANDLE, data); }

Error WriteStderr(std::span<const std::uint8_t> data) { return writeAll(STD_ERROR_HANDLE, data); }

}  // namespace vexil::platform
