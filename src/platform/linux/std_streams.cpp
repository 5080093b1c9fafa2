#include "platform/std_streams.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/linux/system_error.hpp"

namespace vexil::platform {

namespace {

Error writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: %w", linux_impl::errnoError(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Linux streams carry bytes unchanged.
void UseBinaryStandardStreams() {}

Result<std::size_t> ReadStdin(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Errorf("read: %w", linux_impl::errnoError(errno));
  }
}

Error WriteStdout(std::span<const std::uint8_t> data) { return writeAll(STDOUT_FILENO, data); }

Error WriteStderr(std::span<const std::uint8_t> data) { return writeAll(STDERR_FILENO, data); }

}  // namespace vexil::platform
