#include "platform/owner_executable.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/system_error.hpp"
#endif

namespace vexil::platform {

#ifdef _WIN32

Error AllowOwnerExecute(const std::string&) { return {}; }

#else

Error AllowOwnerExecute(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("allow execution of %s: %w", path, linux_impl::errnoError(errno));
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Errorf("allow execution of %s: %w", path, linux_impl::errnoError(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Errorf("allow execution of %s: not a regular file", path);
  } else {
    // fchmod does not take an O_PATH descriptor; its /proc link names the very same inode.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(self.c_str(), (st.st_mode & 0700) | S_IXUSR) != 0) {
      err = Errorf("allow execution of %s: %w", path, linux_impl::errnoError(errno));
    }
  }
  ::close(fd);
  return err;
}

#endif

}  // namespace vexil::platform
