#include "support/pty_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vexil::testing {

namespace {

Error sysError(std::string_view what) { return Errorf("%s: %s", what, std::strerror(errno)); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what one read gives; false at the end of the stream (EIO is how a pseudo-terminal's
// primary side reports that every secondary descriptor is closed).
bool readInto(int fd, std::string& into, bool dropCarriageReturns) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (dropCarriageReturns && buf[i] == '\r') continue;
        into.push_back(buf[i]);
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                      const PtyOptions& options) {
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  int secondary = -1;
  if (options.terminal) {
    p->primary_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->primary_ < 0) return sysError("posix_openpt");
    if (::grantpt(p->primary_) != 0 || ::unlockpt(p->primary_) != 0) return sysError("unlock pseudo-terminal");
    char name[128];
    if (::ptsname_r(p->primary_, name, sizeof name) != 0) return sysError("ptsname");
    // Opened here, before the fork, so that the secondary side is open without a gap until the
    // child's last descriptor of it closes: only then does the primary side read the end.
    secondary = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (secondary < 0) return sysError("open pseudo-terminal");
  }
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    closeFd(secondary);
    return sysError("pipe");
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeFd(secondary);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return sysError("pipe");
  }

  // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : options.env) {
      auto eq = extra.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envText.emplace_back(entry);
  }
  envText.insert(envText.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    closeFd(secondary);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    return sysError("fork");
  }
  if (pid == 0) {
    ::setsid();
    int in = secondary;
    if (in >= 0) {
      if (::ioctl(in, TIOCSCTTY, 0) != 0) ::_exit(126);
    } else {
      in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  p->pid_ = pid;
  closeFd(secondary);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  p->outFd_ = outPipe[0];
  p->errFd_ = errPipe[0];
  for (int fd : {p->primary_, p->outFd_, p->errFd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return p;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(primary_);
  closeFd(outFd_);
  closeFd(errFd_);
}

Error PtyProcess::Type(std::string_view keys) {
  if (primary_ < 0) return Error::New("the child has no terminal");
  while (!keys.empty()) {
    ssize_t n = ::write(primary_, keys.data(), keys.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{primary_, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      return sysError("write terminal");
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool PtyProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[3];
  int* owners[3];
  std::string* into[3];
  nfds_t n = 0;
  auto add = [&](int& fd, std::string& text) {
    if (fd < 0) return;
    fds[n] = pollfd{fd, POLLIN, 0};
    owners[n] = &fd;
    into[n] = &text;
    ++n;
  };
  add(primary_, terminal_);
  add(outFd_, out_);
  add(errFd_, err_);
  if (n == 0) return false;
  int ready = ::poll(fds, n, static_cast<int>(wait.count()));
  if (ready <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    if (!readInto(*owners[i], *into[i], owners[i] == &primary_)) closeFd(*owners[i]);
  }
  return true;
}

template <class Done>
bool PtyProcess::pumpUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!pump(std::min(left, std::chrono::milliseconds(1000)))) return done();
  }
}

std::optional<std::size_t> PtyProcess::waitFor(const std::string& text, const int& fd, std::string_view needle,
                                               std::size_t from, std::chrono::milliseconds limit) {
  auto find = [&] { return from > text.size() ? std::string::npos : text.find(needle, from); };
  // The stream's own end also ends the wait: nothing more can come.
  pumpUntil([&] { return find() != std::string::npos || fd < 0; }, limit);
  std::size_t at = find();
  if (at == std::string::npos) return std::nullopt;
  return at + needle.size();
}

std::optional<std::size_t> PtyProcess::WaitForTerminal(std::string_view needle, std::size_t from,
                                                       std::chrono::milliseconds limit) {
  return waitFor(terminal_, primary_, needle, from, limit);
}

std::optional<std::size_t> PtyProcess::WaitForErr(std::string_view needle, std::size_t from,
                                                  std::chrono::milliseconds limit) {
  return waitFor(err_, errFd_, needle, from, limit);
}

void PtyProcess::reap(bool block) {
  if (exited_ || pid_ <= 0) return;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

int PtyProcess::Wait(std::chrono::milliseconds limit) {
  bool ended = pumpUntil([&] { return primary_ < 0 && outFd_ < 0 && errFd_ < 0; }, limit);
  if (!ended) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
    return -1;
  }
  reap(true);
  if (exited_ && WIFEXITED(status_)) return WEXITSTATUS(status_);
  return -1;
}

}  // namespace vexil::testing
