#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/system_error.hpp"

namespace vexil::platform {

Result<std::string> ExecutablePath() {
  constexpr std::string_view kDeleted = " (deleted)";
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return linux_impl::pathError("readlink", "/proc/self/exe", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    if (buffer.size() >= (std::size_t{1} << 20)) {
      return Errorf("readlink /proc/self/exe: %w", Error::New("path too long"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vexil::platform
