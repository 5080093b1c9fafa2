#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/system_error.hpp"

extern char** environ;

namespace vexil::platform {

namespace {

using linux_impl::errnoError;
using linux_impl::pathError;
using Clock = std::chrono::steady_clock;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Polls `fd` for readability for at most `timeout`: 1 ready, 0 timed out, -1 failed (errno).
int pollReadable(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return 1;
    if (rc == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

// The pieces posix_spawn needs, built before the call so the spawn itself allocates nothing.
class SpawnArgs {
 public:
  explicit SpawnArgs(const SpawnOptions& options) {
    all_.push_back(options.program);
    all_.insert(all_.end(), options.args.begin(), options.args.end());
    for (auto& a : all_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  char* const* argv() { return argv_.data(); }

 private:
  std::vector<std::string> all_;
  std::vector<char*> argv_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // flags: POSIX_SPAWN_SETPGROUP or POSIX_SPAWN_SETSID, plus a clean signal state.
  int configure(short flags, const SpawnOptions& options, bool allNull) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = ::posix_spawnattr_setflags(
        &attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP)) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    const StdioMode modes[3] = {allNull ? StdioMode::kNull : options.stdinMode,
                                allNull ? StdioMode::kNull : options.stdoutMode,
                                allNull ? StdioMode::kNull : options.stderrMode};
    for (int fd = 0; fd < 3 && rc == 0; ++fd) {
      if (modes[fd] == StdioMode::kNull) {
        rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                fd == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    // Nothing but the standard streams reaches the child, whatever lacks O_CLOEXEC here.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

Result<pid_t> spawn(const SpawnOptions& options, short flags, bool allNull) {
  SpawnArgs args(options);
  SpawnAttributes attributes;
  int rc = attributes.configure(flags, options, allNull);
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, options.program.c_str(), attributes.actions(), attributes.attr(),
                       args.argv(), environ);
  }
  if (rc != 0) return pathError("start", options.program, rc);
  return pid;
}

}  // namespace

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

struct Child::Impl {
  pid_t pid = 0;
  int pidfd = -1;
  std::mutex mu;
  std::optional<int> exitCode;  // set once reaped

  ~Impl() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps the child if it has exited. Call with mu held.
  bool tryReap() {
    if (exitCode) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
      exitCode = -1;  // someone else reaped it; the code is lost
      return true;
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
               : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                     : -1;
    return true;
  }
};

Result<Child> Child::Spawn(const SpawnOptions& options) {
  auto pid = spawn(options, POSIX_SPAWN_SETPGROUP, false);
  if (!pid) return pid.error();
  auto impl = std::make_unique<Impl>();
  impl->pid = *pid;
  impl->pidfd = pidfdOpen(*pid);  // a zombie keeps its id: this cannot name another process
  if (impl->pidfd < 0) {
    const int err = errno;
    ::kill(-*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errorf("start %s: %w", options.program, errnoError(err));
  }
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)Kill();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->tryReap()) return;
  ::kill(-impl_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

ProcessId Child::Pid() const { return impl_ ? impl_->pid : 0; }

Result<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (!impl_) return Error::New("wait: no process");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->tryReap()) return *impl_->exitCode;
  }
  // The lock is not held while waiting, so that Kill from another thread gets through.
  int rc = pollReadable(impl_->pidfd, timeout);
  if (rc < 0) return Errorf("wait for process %d: %w", impl_->pid, errnoError(errno));
  std::lock_guard lock(impl_->mu);
  if (impl_->tryReap()) return *impl_->exitCode;
  return ErrProcessWaitTimedOut;
}

Error Child::Kill() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->exitCode) return {};
  // The group id is the child's id. Until the child is reaped its id cannot be reused, so the
  // group cannot be someone else's.
  if (::kill(-impl_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return Errorf("kill process %d: %w", impl_->pid, errnoError(errno));
  }
  return {};
}

Result<ProcessId> SpawnDetached(const SpawnOptions& options) {
  auto pid = spawn(options, POSIX_SPAWN_SETSID, true);
  if (!pid) return pid.error();
  // The child must not linger as a zombie of ours while we live; when we exit first it is
  // handed to init, which reaps it.
  const pid_t child = *pid;
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<ProcessId>(child);
}

ProcessExitWait WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout) {
  using Outcome = ProcessExitWait::Outcome;
  if (pid < 1 || pid > INT_MAX) return {Outcome::kExited, {}};  // names no process
  int fd = pidfdOpen(static_cast<pid_t>(pid));
  if (fd < 0) {
    if (errno == ESRCH) return {Outcome::kExited, {}};
    return {Outcome::kOpenFailed, errnoError(errno)};
  }
  int rc = pollReadable(fd, timeout);
  const int err = errno;
  ::close(fd);
  if (rc > 0) return {Outcome::kExited, {}};
  if (rc == 0) return {Outcome::kTimedOut, {}};
  return {Outcome::kWaitFailed, errnoError(err)};
}

Error ScheduleDeleteAtReboot(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError(errno);
  return {};
}

}  // namespace vexil::platform
