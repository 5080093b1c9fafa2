#include "platform/protected_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/system_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace vexil::platform {

namespace {

using linux_impl::errnoError;

using FdCloser = linux_impl::UniqueFd;

}  // namespace

Error SecureNode(const std::string& path) {
  // The node is opened once without following a final symbolic link, and every change goes
  // through that descriptor: a link swapped in after the check is never followed.
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errorf("apply acl to %s: %w", path, errnoError(errno));
  FdCloser closer(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("apply acl to %s: %w", path, errnoError(errno));
  if (S_ISLNK(st.st_mode)) {
    return Errorf("apply acl to %s: %w", path, Error::New("refusing to follow a symbolic link"));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Errorf("apply acl to %s: %w", path, Error::New("not a regular file or directory"));
  }

  const uid_t uid = ::geteuid();
  const gid_t gid = uid == 0 ? gid_t{0} : static_cast<gid_t>(-1);
  if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
    return Errorf("apply acl to %s: %w", path, errnoError(errno));
  }
  // fchmod does not take an O_PATH descriptor; its /proc link names the very same inode.
  // A program file keeps its owner's execute bit: the installed Host and its helpers must still
  // start.
  const mode_t mode = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(self.c_str(), mode) != 0) {
    return Errorf("apply acl to %s: %w", path, errnoError(errno));
  }
  return {};
}

Error VerifyNode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Errorf("read acl of %s: %w", path, errnoError(errno));
  if (S_ISLNK(st.st_mode)) return Errorf("acl of %s is a symbolic link", path);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Errorf("acl of %s is not a regular file or directory", path);
  }
  if (st.st_uid != ::geteuid()) return Errorf("acl of %s is owned by uid %d", path, st.st_uid);
  if ((st.st_mode & 077) != 0) return Errorf("acl of %s grants access to group or others", path);
  const mode_t owner = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & owner) != owner) {
    return Errorf("acl of %s does not grant full access to its owner", path);
  }
  return {};
}

}  // namespace vexil::platform
