#include "platform/detached_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/look_path.hpp"
#include "platform/linux/system_error.hpp"

extern char** environ;

namespace vexil::platform {

namespace {

constexpr const char* kShell = "/bin/sh";

// The program and arguments that run `command`. A process of a systemd service (INVOCATION_ID
// set) is in the unit's control group, and so is everything it starts: when the unit stops,
// which it does as soon as its main process has exited, systemd kills what is left in the group
// (KillMode=mixed). The interpreter then starts through "systemd-run --scope", which moves it into
// a transient scope unit of its own before it runs the command.
std::vector<std::string> commandLine(const std::string& command) {
  std::vector<std::string> words;
  if (std::getenv("INVOCATION_ID") != nullptr) {
    if (Result<std::string> runner = linux_impl::LookPath("systemd-run"); runner) {
      words = {*runner, "--scope", "--quiet", "--collect", "--"};
    }
  }
  words.insert(words.end(), {kShell, "-c", command});
  return words;
}

// posix_spawn's attribute objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attrReady = false;
  bool actionsReady = false;
  ~SpawnSetup() {
    if (attrReady) ::posix_spawnattr_destroy(&attr);
    if (actionsReady) ::posix_spawn_file_actions_destroy(&actions);
  }
};

int configure(SpawnSetup& s, const std::string& workingDir) {
  int rc = ::posix_spawnattr_init(&s.attr);
  if (rc != 0) return rc;
  s.attrReady = true;
  rc = ::posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return rc;
  s.actionsReady = true;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc = ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&s.attr, &all);
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    rc = ::posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0) rc = ::posix_spawn_file_actions_addchdir_np(&s.actions, workingDir.c_str());
  return rc;
}

}  // namespace

Result<ProcessId> SpawnDetachedShell(const std::string& command, const std::string& workingDir) {
  SpawnSetup setup;
  int rc = configure(setup, workingDir);
  pid_t pid = 0;
  std::vector<std::string> words = commandLine(command);
  if (rc == 0) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    rc = ::posix_spawn(&pid, words[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  }
  if (rc != 0) return linux_impl::pathError("start", words[0], rc);
  // Not a zombie of ours while we live; once we exit, init reaps it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<ProcessId>(pid);
}

}  // namespace vexil::platform
