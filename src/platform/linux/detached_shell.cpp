#include "platform/detached_shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/system_error.hpp"

extern char** environ;

namespace vexil::platform {

namespace {

constexpr const char* kShell = "/bin/sh";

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
  if (rc == 0) {
    std::string program = kShell;
    std::string dashC = "-c";
    std::string text = command;
    char* argv[] = {program.data(), dashC.data(), text.data(), nullptr};
    rc = ::posix_spawn(&pid, kShell, &setup.actions, &setup.attr, argv, environ);
  }
  if (rc != 0) return linux_impl::pathError("start", kShell, rc);
  // Not a zombie of ours while we live; once we exit, init reaps it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<ProcessId>(pid);
}

}  // namespace vexil::platform
