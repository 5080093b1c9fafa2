#include "platform/process_identity.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>

#include "platform/linux/system_error.hpp"
#include "platform/linux/unique_fd.hpp"

namespace vexil::platform {

namespace {

using linux_impl::errnoError;

using Fd = linux_impl::UniqueFd;

std::string procDir(ProcessId pid) { return "/proc/" + std::to_string(pid); }

// A process that is gone reads as ErrNoSuchProcess in the chain.
Error processError(std::string_view op, ProcessId pid, int err) {
  if (err == ENOENT || err == ESRCH) return Errorf("%s %d: %w", op, pid, ErrNoSuchProcess);
  return Errorf("%s %d: %w", op, pid, errnoError(err));
}

// The whole of a small /proc file, read relative to `dirFd`.
Result<std::string> readProcFile(int dirFd, const char* name, ProcessId pid, std::string_view op) {
  int raw = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (raw < 0) return processError(op, pid, errno);
  Fd fd(raw);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return processError(op, pid, errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1 << 20)) return Errorf("%s %d: %w", op, pid, Error::New("process status too large"));
  }
  return text;
}

Result<std::uint64_t> bootTime() {
  int raw = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Errorf("read boot time: %w", errnoError(errno));
  Fd fd(raw);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read boot time: %w", errnoError(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view view = text;
  for (std::size_t at = 0; at < view.size();) {
    std::size_t end = view.find('\n', at);
    if (end == std::string_view::npos) end = view.size();
    std::string_view line = view.substr(at, end - at);
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (ec == std::errc() && ptr == line.data() + line.size()) return value;
      break;
    }
    at = end + 1;
  }
  return Error::New("read boot time: no btime line in /proc/stat");
}

Result<std::uint64_t> creationTimeAt(int dirFd, ProcessId pid) {
  auto stat = readProcFile(dirFd, "stat", pid, "read status of process");
  if (!stat) return stat.error();
  auto ticks = statStartTicks(*stat);
  if (!ticks) return Errorf("read status of process %d: %w", pid, ticks.error());
  auto boot = bootTime();
  if (!boot) return boot.error();
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  return fileTimeFromBoot(*boot, *ticks, perSecond > 0 ? static_cast<std::uint64_t>(perSecond) : 100);
}

Result<std::string> imageAt(int dirFd, ProcessId pid) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, "exe", buffer.data(), buffer.size());
    if (n < 0) return processError("read image of process", pid, errno);
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (std::size_t{1} << 20)) {
      return Errorf("read image of process %d: %w", pid, Error::New("path too long"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<int> openProcDir(ProcessId pid, std::string_view op) {
  if (pid < 1 || pid > INT_MAX) return Errorf("%s %d: %w", op, pid, ErrNoSuchProcess);
  int fd = ::open(procDir(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return processError(op, pid, errno);
  return fd;
}

}  // namespace

Result<std::uint64_t> ProcessCreationTime(ProcessId pid) {
  auto dir = openProcDir(pid, "open process");
  if (!dir) return dir.error();
  Fd fd(*dir);
  return creationTimeAt(fd.get(), pid);
}

Result<ProcessIdentity> CurrentProcessIdentity() {
  const ProcessId pid = CurrentProcessId();
  auto created = ProcessCreationTime(pid);
  if (!created) return created.error();
  return ProcessIdentity{pid, *created};
}

ProcessId ParentProcessId() { return static_cast<ProcessId>(::getppid()); }

Result<std::string> ProcessImagePath(ProcessId pid) {
  auto dir = openProcDir(pid, "open process");
  if (!dir) return dir.error();
  Fd fd(*dir);
  return imageAt(fd.get(), pid);
}

Result<ProcessDescription> DescribeProcess(ProcessId pid) {
  // Everything below is read through this one directory: should the process end and its id be
  // taken again, the reads fail instead of describing the newcomer.
  auto dir = openProcDir(pid, "open process");
  if (!dir) return dir.error();
  Fd fd(*dir);
  auto created = creationTimeAt(fd.get(), pid);
  if (!created) return created.error();
  auto image = imageAt(fd.get(), pid);
  if (!image) return image.error();
  return ProcessDescription{ProcessIdentity{pid, *created}, std::move(*image)};
}

Result<ProcessHandle> ProcessHandle::Open(ProcessId pid) {
  if (pid < 1 || pid > INT_MAX) return Errorf("open process %d: %w", pid, ErrNoSuchProcess);
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return processError("open process", pid, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ProcessHandle(fd, pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), pid_(other.pid_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
    pid_ = other.pid_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

Result<std::uint64_t> ProcessHandle::CreationTime() const { return ProcessCreationTime(pid_); }

Result<bool> ProcessHandle::WaitExit(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (rc > 0) return true;
    if (rc == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return Errorf("wait for process %d: %w", pid_, errnoError(errno));
  }
}

}  // namespace vexil::platform
