#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/linux/system_error.hpp"
#include "platform/path_clean.hpp"

namespace vexil::platform {

namespace {

using linux_impl::errnoError;

// "<op> <path>: <text>"; a missing node also carries ErrNotExist.
Error fileError(std::string_view op, const std::string& path, int err) {
  Error sys = errnoError(err);
  std::string text = std::string(op) + " " + path + ": " + sys.Message();
  if (err == ENOENT) return Error::Wrap(std::move(text), {sys, ErrNotExist});
  return Error::Wrap(std::move(text), {sys});
}

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Result<File> File::CreateExclusive(const std::string& path, std::uint32_t mode) {
  // O_EXCL with O_CREAT also refuses a symbolic link at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

Result<File> File::OpenAppend(const std::string& path, std::uint32_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  return File(fd, path);
}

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

Result<std::size_t> File::Read(std::span<std::uint8_t> buffer) {
  if (handle_ == kClosed) return fileError("read", path_, EBADF);
  for (;;) {
    ssize_t n = ::read(fdOf(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fileError("read", path_, errno);
  }
}

Error File::WriteAll(std::span<const std::uint8_t> data) {
  if (handle_ == kClosed) return fileError("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fdOf(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Error File::Sync() {
  if (handle_ == kClosed) return fileError("sync", path_, EBADF);
  if (::fsync(fdOf(handle_)) != 0) return fileError("sync", path_, errno);
  return {};
}

Error File::Close() {
  if (handle_ == kClosed) return {};
  int fd = fdOf(std::exchange(handle_, kClosed));
  // The descriptor is released even when close reports an error; it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return fileError("close", path_, errno);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  auto file = File::OpenRead(path);
  if (!file) return file.error();
  std::string out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    if (out.size() + *n > maxBytes) {
      return Errorf("read %s: file is larger than %d bytes", path, maxBytes);
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

Error RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fileError("rename", from + " " + to, errno);
  }
  return {};
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = fileError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return {};
}

Error RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return fileError("remove", path, errno);
  return {};
}

Error MakeDirs(const std::string& path, std::uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", path, ENOTDIR);
  }
  // Parents first; the root and "." always exist, so the recursion ends.
  std::string clean = CleanPath(path);
  std::size_t slash = clean.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(clean.substr(0, slash), mode)) return err;
  }
  if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have created it meanwhile.
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fileError("mkdir", path, err);
  }
  return {};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Errorf("mkdirtemp %s: %w", prefix, Error::New("pattern contains path separator"));
  }
  std::string pattern = JoinPath({TempDir(), std::string(prefix) + "XXXXXX"});
  if (::mkdtemp(pattern.data()) == nullptr) return fileError("mkdirtemp", pattern, errno);
  return pattern;
}

std::optional<std::string> LookupEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = detail::cleanPathElements(path, '/', IsAbsPath(path));
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

Result<std::string> AbsPath(const std::string& path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20)) {
      return Errorf("getwd: %w", errnoError(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return JoinPath({std::string_view(buffer.data()), path});
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool SamePathText(std::string_view a, std::string_view b) { return a == b; }

}  // namespace vexil::platform
