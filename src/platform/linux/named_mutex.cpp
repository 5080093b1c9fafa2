#include "platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/linux/system_error.hpp"

namespace vexil::platform {

using linux_impl::pathError;

struct NamedMutex::Impl {
  std::string name;
  bool owned = false;
  std::mutex mu;
  int fd = -1;
};

namespace {

constexpr const char* kGlobalLockDir = "/run/vexil";

Result<std::string> localLockDir() {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return Errorf("find temporary directory: %s", ec.message());
  return (temp / ("vexil-locks-" + std::to_string(::geteuid()))).string();
}

// Creates the lock directory when missing and opens it. An existing directory is used only
// when it is ours and nobody else can add or replace files in it.
Result<int> openLockDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  struct stat st {};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = pathError("stat", dir, errno);
  } else if (st.st_uid != ::geteuid()) {
    err = Errorf("lock directory %s is owned by uid %d", dir, st.st_uid);
  } else if ((st.st_mode & 022) != 0) {
    err = Errorf("lock directory %s is writable by group or others", dir);
  }
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

// The lock file of a mutex name, opened and flocked without waiting.
struct LockedFile {
  int fd = -1;
  bool owned = false;
};

Result<LockedFile> openAndLock(std::string_view name) {
  auto parsed = parseMutexName(name);
  if (!parsed) return parsed.error();

  std::string dir = kGlobalLockDir;
  if (!parsed->global) {
    auto local = localLockDir();
    if (!local) return local.error();
    dir = *local;
  }
  auto dirFd = openLockDir(dir);
  if (!dirFd) return dirFd.error();
  const std::string path = dir + "/" + parsed->object;
  int fd = ::openat(*dirFd, parsed->object.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  int openErrno = errno;
  ::close(*dirFd);
  if (fd < 0) return pathError("open", path, openErrno);

  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  bool owned = rc == 0;
  if (!owned && errno != EWOULDBLOCK) {
    Error err = pathError("lock", path, errno);
    ::close(fd);
    return err;
  }
  return LockedFile{fd, owned};
}

}  // namespace

Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  auto locked = openAndLock(name);
  if (!locked) return locked.error();
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->owned = locked->owned;
  impl->fd = locked->fd;
  return NamedMutex(std::move(impl));
}

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
NamedMutex::~NamedMutex() {
  if (impl_) (void)Release();
}

bool NamedMutex::Owned() const { return impl_ && impl_->owned; }

const std::string& NamedMutex::Name() const {
  static const std::string kNone;
  return impl_ ? impl_->name : kNone;
}

Error NamedMutex::Release() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->fd >= 0) {
    // Closing the last descriptor of the open file ends the flock claim.
    ::close(impl_->fd);
    impl_->fd = -1;
  }
  return {};
}

// ---- HeldMutex: the same lock file; only an owned claim is returned.

struct HeldMutex::Impl {
  std::mutex mu;
  int fd = -1;
};

Result<HeldMutex> TryLockNamedMutex(std::string_view name, std::string_view /*securityDescriptor*/) {
  auto locked = openAndLock(name);
  if (!locked) return locked.error();
  if (!locked->owned) {
    ::close(locked->fd);
    return Errorf("lock %s: %w", name, ErrMutexHeld);
  }
  auto impl = std::make_unique<HeldMutex::Impl>();
  impl->fd = locked->fd;
  return HeldMutex(std::move(impl));
}

HeldMutex::HeldMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldMutex::HeldMutex(HeldMutex&&) noexcept = default;
HeldMutex& HeldMutex::operator=(HeldMutex&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
HeldMutex::~HeldMutex() {
  if (impl_) (void)Release();
}

Error HeldMutex::Release() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
  return {};
}

}  // namespace vexil::platform
