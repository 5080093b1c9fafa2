#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/system_error.hpp"

namespace vexil::platform {

namespace {

Error lockError(const std::string& path, int err, bool held) {
  Error sys = linux_impl::errnoError(err);
  std::string text = "lock " + path + ": " + sys.Message();
  if (held) return Error::Wrap(std::move(text), {sys, ErrLockHeld});
  return Error::Wrap(std::move(text), {sys});
}

}  // namespace

Result<FileLock> FileLock::TryLock(const std::string& path, std::uint32_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return lockError(path, errno, false);
  // An open-file-description lock: owned by this open file (as a Windows byte-range lock is by
  // its handle), so a second open in this process conflicts too, and closing it unlocks.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int err = errno;
    ::close(fd);
    return lockError(path, err, err == EAGAIN || err == EACCES);
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { (void)Release(); }

Error FileLock::Release() {
  if (handle_ == kClosed) return {};
  const int fd = static_cast<int>(std::exchange(handle_, kClosed));
  // Closing the open file releases its lock.
  if (::close(fd) != 0) return lockError(path_, errno, false);
  return {};
}

}  // namespace vexil::platform
