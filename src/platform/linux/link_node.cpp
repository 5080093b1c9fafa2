#include "platform/link_node.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/file_io.hpp"
#include "platform/linux/system_error.hpp"

namespace vexil::platform {

Result<bool> IsLinkNode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Errorf("inspect %s: %w", path, ErrNotExist);
    return linux_impl::pathError("inspect", path, err);
  }
  return S_ISLNK(st.st_mode);
}

}  // namespace vexil::platform
