#include "platform/command_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "platform/linux/look_path.hpp"
#include "platform/linux/system_error.hpp"
#include "platform/linux/unique_fd.hpp"

extern char** environ;

namespace vexil::platform {

namespace asio = boost::asio;

namespace {

using linux_impl::errnoError;
using linux_impl::pathError;

using Fd = linux_impl::UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errorf("pipe: %w", errnoError(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class Spawner {
 public:
  Spawner() { ok_ = ::posix_spawnattr_init(&attr_) == 0 && ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~Spawner() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // in < 0: standard input is the null device.
  int configure(const CommandOptions& options, int in, int out, int err) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = ::posix_spawnattr_setflags(
        &attr_, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      rc = in >= 0 ? ::posix_spawn_file_actions_adddup2(&actions_, in, 0)
                   : ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, out, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, err, 2);
    if (rc == 0 && !options.dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions_, options.dir.c_str());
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

// One write(2) with SIGPIPE blocked in this thread: a write to a pipe without a reader then only
// fails with EPIPE. The SIGPIPE it raised (sent to this thread) is taken back before the mask is
// restored, unless one was pending already. Returns write's result and errno.
std::pair<ssize_t, int> writeWithoutSigpipe(int fd, const std::uint8_t* data, std::size_t size) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t rc = ::write(fd, data, size);
  const int err = errno;
  if (rc < 0 && err == EPIPE && !wasPending) {
    const timespec zero{};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return {rc, err};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class LinuxCommandProcess final : public CommandProcess {
 public:
  LinuxCommandProcess(asio::any_io_executor ex, pid_t pid, Fd pidfd, Fd in, Fd out, Fd err)
      : pid_(pid), pidfd_(ex, pidfd.release()), stdin_(ex), stdout_(ex, out.release()), stderr_(ex, err.release()) {
    if (in.get() >= 0) stdin_.assign(in.release());
  }

  ~LinuxCommandProcess() override {
    // Once the command has exited, what it left running in its group is left alone.
    if (exitCode_ || tryReap()) return;
    // Given up while running: the group is killed, the process ends promptly and is reaped
    // here so that no zombie stays behind.
    Kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  asio::awaitable<Result<std::size_t>> ReadStdout(std::span<std::uint8_t> buffer) override {
    co_return co_await read(stdout_, buffer);
  }
  asio::awaitable<Result<std::size_t>> ReadStderr(std::span<std::uint8_t> buffer) override {
    co_return co_await read(stderr_, buffer);
  }

  asio::awaitable<Error> WriteStdin(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      if (!stdin_.is_open()) co_return ErrStdinClosed;
      auto [n, err] = writeWithoutSigpipe(stdin_.native_handle(), data.data(), data.size());
      if (n >= 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return Errorf("write process input: %w", errnoError(err));
      // The pipe is full: wait until the child has read some of it.
      boost::system::error_code ec;
      co_await stdin_.async_wait(asio::posix::descriptor_base::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted && !stdin_.is_open()) co_return ErrStdinClosed;
      if (ec) co_return Errorf("write process input: %s", ec.message());
    }
    co_return Error{};
  }

  void CloseStdin() override {
    boost::system::error_code ec;
    stdin_.close(ec);
  }

  asio::awaitable<Result<int>> Wait() override {
    while (!exitCode_) {
      if (tryReap()) break;
      boost::system::error_code ec;
      co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Errorf("wait for process: %s", ec.message());
    }
    co_return *exitCode_;
  }

  void Kill() override {
    if (killed_) return;
    // Everything in the group, including what the command started. The group id cannot be
    // reused while any member is left, so this never reaches a stranger.
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

 private:
  static asio::awaitable<Result<std::size_t>> read(asio::posix::stream_descriptor& d,
                                                   std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    if (!d.is_open()) co_return ErrPipeEnded;
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return ErrPipeEnded;
    if (ec) co_return Errorf("read process output: %s", ec.message());
    co_return n;
  }

  bool tryReap() {
    int status = 0;
    pid_t rc;
    do {
      rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc != pid_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_;
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor stdin_;  // ours, non-blocking; closed without a pipe
  asio::posix::stream_descriptor stdout_;
  asio::posix::stream_descriptor stderr_;
  std::optional<int> exitCode_;
  bool killed_ = false;
};

}  // namespace

Result<std::unique_ptr<CommandProcess>> CommandProcess::Start(asio::any_io_executor ex, const CommandOptions& options) {
  auto program = linux_impl::LookPath(options.program);
  if (!program) return Errorf("start %s: %w", options.program, program.error());
  auto out = makePipe();
  if (!out) return Errorf("start %s: %w", options.program, out.error());
  auto err = makePipe();
  if (!err) return Errorf("start %s: %w", options.program, err.error());
  Pipe in;
  if (options.pipeStdin) {
    auto made = makePipe();
    if (!made) return Errorf("start %s: %w", options.program, made.error());
    in = std::move(*made);
    // Our end never blocks the event loop: a full pipe is waited for (WriteStdin).
    if (::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK) != 0) {
      return Errorf("start %s: %w", options.program, errnoError(errno));
    }
  }

  std::vector<std::string> argvText{*program};
  argvText.insert(argvText.end(), options.args.begin(), options.args.end());
  auto argv = pointers(argvText);
  std::vector<std::string> envText = options.env;
  auto envp = pointers(envText);

  Spawner spawner;
  int rc = spawner.configure(options, in.read.get(), out->write.get(), err->write.get());
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, program->c_str(), spawner.actions(), spawner.attr(), argv.data(),
                       options.env.empty() ? environ : envp.data());
  }
  if (rc != 0) return pathError("start", options.program, rc);
  in.read.reset();
  out->write.reset();
  err->write.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    Error e = Errorf("pidfd_open: %w", errnoError(errno));
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return Errorf("start %s: %w", options.program, e);
  }
  return std::unique_ptr<CommandProcess>(
      new LinuxCommandProcess(ex, pid, std::move(pidfd), std::move(in.write), std::move(out->read), std::move(err->read)));
}

}  // namespace vexil::platform
