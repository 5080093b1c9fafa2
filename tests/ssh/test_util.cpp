#include "test_util.hpp"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vexil::ssh::testing {

ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                         std::chrono::milliseconds timeout) {
  int in[2], out[2], err[2];
  ProcessOutput result;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = "spawn failed";
    return result;
  }
  signal(SIGPIPE, SIG_IGN);
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int outFd = out[0], errFd = err[0];
  std::vector<char> buf(256 * 1024);
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? outFd : errFd) = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(n));
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int status = 0;
  // The program has closed its output; give it a bounded time to exit.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    usleep(50 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexil-ssh-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view data, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

KeyFile MakeKey(const TempDir& dir, std::string_view name) {
  std::string path = dir.File(name);
  auto r = RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", std::string(name), "-f", path});
  if (r.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
  auto key = PrivateKey::Parse(ReadFile(path));
  if (!key) throw std::runtime_error("parse " + path + ": " + key.error().Message());
  return KeyFile{path, *key};
}

std::vector<std::string> SshClientArgs(const std::string& knownHosts, std::uint16_t port,
                                       const std::vector<std::string>& identities,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-F", "/dev/null",
                                   "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=yes",
                                   "-o", "UserKnownHostsFile=" + knownHosts,
                                   "-o", "GlobalKnownHostsFile=/dev/null",
                                   "-o", "IdentitiesOnly=yes",
                                   "-o", "IdentityAgent=none",
                                   "-o", "ConnectTimeout=20",
                                   "-p", std::to_string(port)};
  for (const auto& id : identities) {
    args.push_back("-i");
    args.push_back(id);
  }
  // ssh takes the first value of an option.
  if (std::none_of(extra.begin(), extra.end(), [](const std::string& o) { return o.rfind("LogLevel=", 0) == 0; })) {
    args.insert(args.end(), {"-o", "LogLevel=ERROR"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace vexil::ssh::testing
