#pragma once
// Test support: a store write that dies at one of its durable steps. The write runs in a forked
// child of the test process; the step hook it is given kills the child with SIGKILL when the
// chosen file reaches the chosen step, so nothing after that point runs (no return, no
// destructor, no clean-up). The test then opens the store afresh and checks what the crash left.
//
//   for (platform::WriteStep step : platform::kWriteSteps) {
//     ASSERT_TRUE(testing::CrashWriteAt({"session.json", step}, [&](const platform::WriteStepHook& hook) {
//       auto store = lifecycle::NewStoreWithGuards(dir, platform::SecureNode, platform::VerifyNode);
//       if (!store) return store.error();
//       (*store)->SetWriteStepHook(hook);
//       return (*store)->Save(next);
//     }));
//     auto loaded = lifecycle::ReadState(dir);   // the old record or `next`, whole
//   }
//
// A store takes the hook through its SetWriteStepHook and hands it to platform::ReplaceFileDurably
// (platform/file_io.hpp), which calls it at each step with the target path. The child runs only
// the given function: call CrashWriteAt from the test body, not while other threads of the test
// hold locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/file_io.hpp"

namespace vexil::testing {

// Where a write dies: the `occurrence`-th time a file named `file` (the target's last path
// element) reaches `step`.
struct CrashPoint {
  std::string file;
  platform::WriteStep step = platform::WriteStep::kTempCreated;
  int occurrence = 1;

  // "<file>@<step>", plus "#<n>" past the first occurrence.
  std::string Name() const {
    std::string name = file + "@" + std::string(platform::WriteStepName(step));
    if (occurrence != 1) name += "#" + std::to_string(occurrence);
    return name;
  }
};

// Every durable step of a write of `file`, in order: the crash points a crash-safety test walks.
inline std::vector<CrashPoint> EveryStepOf(const std::string& file) {
  std::vector<CrashPoint> points;
  for (platform::WriteStep step : platform::kWriteSteps) points.push_back({file, step});
  return points;
}

// Runs `write` in a forked child with a step hook that kills the child at `at`. Succeeds when
// the child died by SIGKILL there; fails, saying how the child ended, when the write returned
// (with its error, or without ever reaching the point) or the child died otherwise.
inline ::testing::AssertionResult CrashWriteAt(const CrashPoint& at,
                                               const std::function<Error(const platform::WriteStepHook&)>& write) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return ::testing::AssertionFailure() << "fork: " << std::strerror(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    int seen = 0;
    const platform::WriteStepHook hook = [&at, &seen](platform::WriteStep step, const std::string& target) {
      if (step != at.step || platform::BaseName(target) != at.file || ++seen < at.occurrence) return;
      ::kill(::getpid(), SIGKILL);
      for (;;) ::pause();
    };
    const Error err = write(hook);
    const std::string text = err ? "the write failed before " + at.Name() + ": " + err.Message()
                                 : "the write finished without reaching " + at.Name();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(err ? 1 : 0);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && text.empty()) return ::testing::AssertionSuccess();
  if (!text.empty()) return ::testing::AssertionFailure() << text;
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "the writer died by signal " << WTERMSIG(status) << " before " << at.Name();
  }
  return ::testing::AssertionFailure() << "the writer exited with status " << WEXITSTATUS(status) << " before "
                                       << at.Name();
}

// The names in a directory, sorted; none for a missing directory.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vexil::testing
