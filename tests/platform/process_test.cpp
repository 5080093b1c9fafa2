#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace vexil::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Child mode: the test binary started with this variable set starts `sleep 60` detached, writes
// its process id to the named file and then waits to be killed.
constexpr const char* kDetachVariable = "VEXIL_PLATFORM_TEST_DETACH";
const bool kDetachChild = [] {
  const char* pidFile = std::getenv(kDetachVariable);
  if (pidFile == nullptr) return false;
  SpawnOptions sleeper{.program = "/bin/sleep", .args = {"60"}};
  auto pid = SpawnDetached(sleeper);
  if (!pid.ok()) std::_Exit(2);
  {
    std::ofstream out(std::string(pidFile) + ".tmp");
    out << *pid;
  }
  std::filesystem::rename(std::string(pidFile) + ".tmp", pidFile);
  for (;;) ::pause();
}();

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls for a file to appear, for at most 30 seconds.
bool waitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string fdTarget(ProcessId pid, int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

std::vector<int> openFds(ProcessId pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The descriptors of a process once it has started: while it is still starting (exec, the
// dynamic loader) it may hold others for a moment; a descriptor passed on by mistake stays.
std::vector<int> settledFds(ProcessId pid) {
  const std::vector<int> standard = {0, 1, 2};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<int> fds = openFds(pid);
  while (fds != standard && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    fds = openFds(pid);
  }
  return fds;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
char processState(ProcessId pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

Child mustSpawn(const SpawnOptions& options) {
  auto child = Child::Spawn(options);
  EXPECT_TRUE(child.ok()) << child.error().Message();
  if (!child.ok()) std::abort();
  return std::move(*child);
}

TEST(ProcessTest, ChildExitCodesAndArguments) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string out = dir.Join("args");
  // Arguments reach the child word for word, spaces, quotes and empty words included.
  Child child = mustSpawn({.program = "/bin/sh",
                           .args = {"-c", "printf '%s|' \"$@\" > \"$0\"; exit 7", out, "a b", "",
                                    "q\"x", "back\\slash"}});
  auto code = child.Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(readFile(out), "a b||q\"x|back\\slash|");
  // A second wait returns the same code.
  auto again = child.Wait(0ms);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 7);
}

TEST(ProcessTest, WaitTimesOutThenKillEndsTheWholeGroup) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string pidFile = dir.Join("grandchild");
  // The shell starts a grandchild in the same group and reports its id.
  Child child = mustSpawn(
      {.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $! > \"$0\"; wait", pidFile}});
  EXPECT_EQ(::getpgid(static_cast<pid_t>(child.Pid())), child.Pid()) << "own process group";

  auto timedOut = child.Wait(20ms);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(Is(timedOut.error(), ErrProcessWaitTimedOut));

  ASSERT_TRUE(waitForFile(pidFile));
  const ProcessId grandchild = std::stoll(readFile(pidFile));
  EXPECT_FALSE(child.Kill());
  auto code = child.Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(WaitForProcessExit(grandchild, 30s).outcome, ProcessExitWait::Outcome::kExited);
  EXPECT_FALSE(child.Kill()) << "killing a reaped child does nothing";
}

TEST(ProcessTest, DestroyingAChildKillsItsGroup) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string pidFile = dir.Join("grandchild");
  ProcessId grandchild = 0;
  {
    Child child = mustSpawn(
        {.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $! > \"$0\"; wait", pidFile}});
    ASSERT_TRUE(waitForFile(pidFile));
    grandchild = std::stoll(readFile(pidFile));
  }
  EXPECT_EQ(WaitForProcessExit(grandchild, 30s).outcome, ProcessExitWait::Outcome::kExited);
}

TEST(ProcessTest, OnlyTheStandardStreamsAreInherited) {
  // A descriptor without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Child child = mustSpawn({.program = "/bin/sleep",
                           .args = {"60"},
                           .stdinMode = StdioMode::kNull,
                           .stdoutMode = StdioMode::kNull,
                           .stderrMode = StdioMode::kInherit});
  ::close(leaked);
  EXPECT_EQ(settledFds(child.Pid()), (std::vector<int>{0, 1, 2})) << fdTarget(child.Pid(), 3);
  EXPECT_EQ(fdTarget(child.Pid(), 0), "/dev/null");
  EXPECT_EQ(fdTarget(child.Pid(), 1), "/dev/null");
  EXPECT_EQ(fdTarget(child.Pid(), 2), fdTarget(CurrentProcessId(), 2));
}

TEST(ProcessTest, StartFailureNamesTheProgram) {
  auto child = Child::Spawn({.program = "/nonexistent/program"});
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().Message(), "start /nonexistent/program: no such file or directory");
  auto detached = SpawnDetached({.program = "/nonexistent/program"});
  ASSERT_FALSE(detached.ok());
  EXPECT_EQ(detached.error().Message(), "start /nonexistent/program: no such file or directory");
}

TEST(ProcessTest, DetachedChildOutlivesItsParentAndItsGroup) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto self = ExecutablePath();
  ASSERT_TRUE(self.ok());
  const std::string pidFile = dir.Join("detached");
  ::setenv(kDetachVariable, pidFile.c_str(), 1);
  auto parent = Child::Spawn({.program = *self});
  ::unsetenv(kDetachVariable);
  ASSERT_TRUE(parent.ok()) << parent.error().Message();
  ASSERT_TRUE(waitForFile(pidFile));
  const ProcessId detached = std::stoll(readFile(pidFile));

  // Killing the parent's whole process group leaves the detached process running.
  EXPECT_FALSE(parent->Kill());
  ASSERT_TRUE(parent->Wait(30s).ok());
  const char state = processState(detached);
  EXPECT_NE(state, 0);
  EXPECT_NE(state, 'Z');
  EXPECT_EQ(::getsid(static_cast<pid_t>(detached)), detached) << "own session";
  EXPECT_EQ(settledFds(detached), (std::vector<int>{0, 1, 2})) << fdTarget(detached, 3);
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fdTarget(detached, fd), "/dev/null") << fd;

  ::kill(static_cast<pid_t>(detached), SIGKILL);
  EXPECT_EQ(WaitForProcessExit(detached, 30s).outcome, ProcessExitWait::Outcome::kExited);
}

TEST(ProcessTest, WaitForProcessExit) {
  using Outcome = ProcessExitWait::Outcome;
  // A process that has come and gone: its id names nothing any more.
  Child gone = mustSpawn({.program = "/bin/true"});
  ASSERT_TRUE(gone.Wait(30s).ok());
  const ProcessId gonePid = gone.Pid();

  struct Case {
    std::string name;
    ProcessId pid;
    std::chrono::milliseconds timeout;
    Outcome want;
  };
  Child running = mustSpawn({.program = "/bin/sleep", .args = {"60"}});
  const std::vector<Case> cases = {
      {"already gone", gonePid, 30s, Outcome::kExited},
      {"zero", 0, 30s, Outcome::kExited},
      {"negative", -5, 30s, Outcome::kExited},
      {"beyond the id range", ProcessId{1} << 40, 30s, Outcome::kExited},
      {"still running", running.Pid(), 20ms, Outcome::kTimedOut},
      {"zero time-out", running.Pid(), 0ms, Outcome::kTimedOut},
  };
  for (const auto& c : cases) {
    ProcessExitWait w = WaitForProcessExit(c.pid, c.timeout);
    EXPECT_EQ(w.outcome, c.want) << c.name;
    EXPECT_FALSE(w.error) << c.name;
  }

  // A process that ends while we wait.
  Child shortLived = mustSpawn({.program = "/bin/sleep", .args = {"0.2"}});
  EXPECT_EQ(WaitForProcessExit(shortLived.Pid(), 30s).outcome, Outcome::kExited);
}

TEST(ProcessTest, ScheduleDeleteAtRebootRemovesTheFileOnLinux) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("helper.exe");
  std::ofstream(path) << "x";
  EXPECT_FALSE(ScheduleDeleteAtReboot(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  Error again = ScheduleDeleteAtReboot(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "no such file or directory");
}

TEST(ProcessTest, CurrentProcessId) { EXPECT_EQ(CurrentProcessId(), ::getpid()); }

TEST(ProcessTest, WindowsArgumentQuoting) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"C:\\dir\\file.exe", "C:\\dir\\file.exe"},
      {"back\\\"quote", "back\\\\\\\"quote"},
      {"C:\\Users\\John Doe\\Downloads\\vexil-rescue-A.exe",
       "\"C:\\Users\\John Doe\\Downloads\\vexil-rescue-A.exe\""},
      {"C:\\with space\\", "\"C:\\with space\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vexil::platform
