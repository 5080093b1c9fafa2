#include "platform/native_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/linux/system_error.hpp"

namespace vexil::platform::native {

namespace {

Code codeOf(int err) {
  switch (err) {
    case 0: return Code::kOk;
    case ENOENT: return Code::kNotExist;
    case EACCES:
    case EPERM: return Code::kPermission;
    case EEXIST: return Code::kExists;
    case ENOTEMPTY: return Code::kNotEmpty;
    case ENOTDIR: return Code::kNotDir;
    case EISDIR: return Code::kIsDir;
    case EINVAL: return Code::kInvalid;
    case ENAMETOOLONG: return Code::kNameTooLong;
    case ELOOP: return Code::kLoop;
    case ENOSPC:
    case EDQUOT: return Code::kNoSpace;
    case ENOSYS:
    case EOPNOTSUPP: return Code::kUnsupported;
    default: return Code::kOther;
  }
}

Status fail(std::string_view op, std::string_view path, int err) {
  Status st;
  st.code = codeOf(err);
  if (st.code == Code::kOk) st.code = Code::kOther;
  st.text = std::string(op) + " " + std::string(path) + ": " + linux_impl::errnoError(err).Message();
  return st;
}

Info infoOf(const struct stat& s) {
  Info i;
  i.size = static_cast<std::uint64_t>(s.st_size);
  i.mode = static_cast<std::uint32_t>(s.st_mode);
  i.hasOwner = true;
  i.uid = s.st_uid;
  i.gid = s.st_gid;
  i.links = s.st_nlink;
  i.atime = s.st_atim.tv_sec;
  i.mtime = s.st_mtim.tv_sec;
  i.device = static_cast<std::uint64_t>(s.st_dev);
  i.fileID = static_cast<std::uint64_t>(s.st_ino);
  return i;
}

VolumeInfo volumeOf(const struct statvfs& v) {
  VolumeInfo o;
  o.blockSize = v.f_bsize;
  o.fragmentSize = v.f_frsize;
  o.blocks = v.f_blocks;
  o.blocksFree = v.f_bfree;
  o.blocksAvailable = v.f_bavail;
  o.files = v.f_files;
  o.filesFree = v.f_ffree;
  o.filesAvailable = v.f_favail;
  o.id = v.f_fsid;
  o.flags = ((v.f_flag & ST_RDONLY) ? 1 : 0) | ((v.f_flag & ST_NOSUID) ? 2 : 0);
  o.nameMax = v.f_namemax;
  return o;
}

int fdOf(std::intptr_t h) { return static_cast<int>(h); }

timespec timeOf(std::int64_t seconds) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  return ts;
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Status File::Open(const std::string& path, const OpenFlags& f, File& out) {
  int flags = O_CLOEXEC | O_NONBLOCK;  // no wait at a FIFO; cleared below
  if (f.read && f.write) {
    flags |= O_RDWR;
  } else if (f.write || f.append) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (f.append) flags |= O_APPEND;
  if (f.create) flags |= O_CREAT;
  if (f.truncate) flags |= O_TRUNC;
  if (f.exclusive) flags |= O_EXCL;
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(f.mode & 07777));
  if (fd < 0) return fail("open", path, errno);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  out = File();
  out.handle_ = fd;
  out.path_ = path;
  return {};
}

Status File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& n) const {
  n = 0;
  while (n < buffer.size()) {
    ssize_t r = ::pread(fdOf(handle_), buffer.data() + n, buffer.size() - n, static_cast<off_t>(offset + n));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("read", path_, errno);
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  return {};
}

Status File::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::pwrite(fdOf(handle_), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("write", path_, errno);
    }
    if (r == 0) return fail("write", path_, EIO);
    done += static_cast<std::size_t>(r);
  }
  return {};
}

Status File::Stat(Info& out) const {
  struct stat s {};
  if (::fstat(fdOf(handle_), &s) != 0) return fail("stat", path_, errno);
  out = infoOf(s);
  return {};
}

Status File::SetAttributes(const SetAttrs& a) const {
  const int fd = fdOf(handle_);
  if (a.size && ::ftruncate(fd, static_cast<off_t>(*a.size)) != 0) return fail("truncate", path_, errno);
  if (a.permissions && ::fchmod(fd, static_cast<mode_t>(*a.permissions & 07777)) != 0) {
    return fail("chmod", path_, errno);
  }
  if (a.times) {
    timespec ts[2] = {timeOf(a.times->first), timeOf(a.times->second)};
    if (::futimens(fd, ts) != 0) return fail("utimes", path_, errno);
  }
  if (a.owner && ::fchown(fd, a.owner->first, a.owner->second) != 0) return fail("chown", path_, errno);
  return {};
}

Status File::Sync() const {
  if (::fsync(fdOf(handle_)) != 0) return fail("fsync", path_, errno);
  return {};
}

Status File::Volume(VolumeInfo& out) const {
  struct statvfs v {};
  if (::fstatvfs(fdOf(handle_), &v) != 0) return fail("statvfs", path_, errno);
  out = volumeOf(v);
  return {};
}

Status File::Close() {
  if (handle_ == kClosed) return {};
  const int fd = fdOf(std::exchange(handle_, kClosed));
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail("close", path_, errno);
  return {};
}

struct Dir::Impl {
  DIR* dir = nullptr;
  std::string path;
  ~Impl() {
    if (dir != nullptr) ::closedir(dir);
  }
};

Dir::Dir(Dir&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Dir::~Dir() { delete impl_; }

Status Dir::Open(const std::string& path, Dir& out) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail("opendir", path, errno);
  out = Dir();
  out.impl_ = new Impl{d, path};
  return {};
}

Status Dir::Next(std::size_t max, std::vector<DirEntry>& out) {
  out.clear();
  if (impl_ == nullptr || impl_->dir == nullptr) return {};
  const int dfd = ::dirfd(impl_->dir);
  while (out.size() < max) {
    errno = 0;
    struct dirent* e = ::readdir(impl_->dir);
    if (e == nullptr) {
      if (errno != 0) return fail("readdir", impl_->path, errno);
      ::closedir(impl_->dir);
      impl_->dir = nullptr;
      break;
    }
    DirEntry entry;
    entry.name = e->d_name;
    struct stat s {};
    if (::fstatat(dfd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    entry.info = infoOf(s);
    out.push_back(std::move(entry));
  }
  return {};
}

Status StatPath(const std::string& path, bool followLinks, Info& out) {
  struct stat s {};
  int r = followLinks ? ::stat(path.c_str(), &s) : ::lstat(path.c_str(), &s);
  if (r != 0) return fail(followLinks ? "stat" : "lstat", path, errno);
  out = infoOf(s);
  return {};
}

Status SetPathAttributes(const std::string& path, const SetAttrs& a, bool followLinks) {
  if (a.size) {
    if (!followLinks) return fail("truncate", path, EOPNOTSUPP);
    if (::truncate(path.c_str(), static_cast<off_t>(*a.size)) != 0) return fail("truncate", path, errno);
  }
  if (a.permissions) {
    int r = ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(*a.permissions & 07777),
                       followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (r != 0) return fail("chmod", path, errno);
  }
  if (a.times) {
    timespec ts[2] = {timeOf(a.times->first), timeOf(a.times->second)};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("utimes", path, errno);
    }
  }
  if (a.owner) {
    int r = followLinks ? ::chown(path.c_str(), a.owner->first, a.owner->second)
                        : ::lchown(path.c_str(), a.owner->first, a.owner->second);
    if (r != 0) return fail("chown", path, errno);
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail("remove", path, errno);
  return {};
}

Status MakeDir(const std::string& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return fail("mkdir", path, errno);
  return {};
}

Status RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fail("rmdir", path, errno);
  return {};
}

Status Rename(const std::string& from, const std::string& to, bool replace) {
  if (replace) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from, errno);
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return fail("rename", from, err);
  // File systems without RENAME_NOREPLACE: check, then rename (a small window remains).
  struct stat s {};
  if (::lstat(to.c_str(), &s) == 0) return fail("rename", from, EEXIST);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", from, errno);
  return {};
}

Status ReadLink(const std::string& path, std::string& target) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return fail("readlink", path, errno);
  buf.resize(static_cast<std::size_t>(n));
  target = std::move(buf);
  return {};
}

Status MakeSymlink(const std::string& target, const std::string& linkPath) {
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) return fail("symlink", linkPath, errno);
  return {};
}

Status MakeHardLink(const std::string& existing, const std::string& linkPath) {
  if (::link(existing.c_str(), linkPath.c_str()) != 0) return fail("link", linkPath, errno);
  return {};
}

Status RealPath(const std::string& path, std::string& out) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(path.c_str(), nullptr), &::free);
  if (r) {
    out = r.get();
    return {};
  }
  const int err = errno;
  if (err != ENOENT) return fail("realpath", path, err);
  // The last element may be missing; its parent may not.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return fail("realpath", path, err);
  const std::string base = p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return fail("realpath", path, err);
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  std::unique_ptr<char, decltype(&::free)> rp(::realpath(parent.c_str(), nullptr), &::free);
  if (!rp) return fail("realpath", path, errno);
  out = rp.get();
  if (out != "/") out.push_back('/');
  out += base;
  return {};
}

Status VolumeOf(const std::string& path, VolumeInfo& out) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return fail("statvfs", path, errno);
  out = volumeOf(v);
  return {};
}

Status WorkingDirectory(std::string& out) {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return fail("getcwd", ".", errno);
  out = cwd.get();
  return {};
}

Status HomeDirectory(std::string_view user, std::string& out) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  int r = user.empty() ? ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res)
                       : ::getpwnam_r(std::string(user).c_str(), &pw, buf.data(), buf.size(), &res);
  if (r != 0) return fail("home directory of", user.empty() ? std::string_view("current user") : user, r);
  if (res == nullptr || res->pw_dir == nullptr) {
    Status st;
    st.code = Code::kNotExist;
    st.text = "home directory of " + std::string(user) + ": unknown user";
    return st;
  }
  out = res->pw_dir;
  return {};
}

std::string UserName(std::uint32_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return {};
  return res->pw_name;
}

std::string GroupName(std::uint32_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* res = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) return {};
  return res->gr_name;
}

}  // namespace vexil::platform::native
