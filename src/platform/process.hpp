#pragma once
// Child processes, detached helpers, waiting for a process by id, and delete-at-reboot.
//
//   SpawnOptions opts{.program = "/usr/bin/powershell", .args = {"-NoProfile"}};
//   auto child = Child::Spawn(opts);                 // own process group (Windows: own job)
//   auto code = child->Wait(std::chrono::seconds(5)); // ErrProcessWaitTimedOut when still running
//
//   auto pid = SpawnDetached(opts);                   // outlives this process; never waited for
//   ProcessExitWait w = WaitForProcessExit(*pid, std::chrono::seconds(30));
//
// Linux: posix_spawn; each child in its own process group, which Kill() and the destructor end;
// only descriptors 0-2 are passed on. Detached children get their own session (setsid), their
// standard streams on /dev/null, and are reaped by a background thread while this process lives.
// Windows: CreateProcessW without inherited handles; children in a job object that is killed
// with its last handle; detached children with DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP and
// a hidden window, outside any job of ours.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexil::platform {

using ProcessId = std::int64_t;

// The file name ending of executables on this platform ("" on Linux, ".exe" on Windows).
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
#endif

inline const Error ErrProcessWaitTimedOut = NewSentinel("timed out waiting for process to exit");

ProcessId CurrentProcessId();

// Where a child's standard stream goes. Pipes to the parent are added when a caller needs them.
enum class StdioMode {
  kInherit,  // this process's stream
  kNull,     // the null device
};

struct SpawnOptions {
  std::string program;            // path of the executable; the search path is not consulted
  std::vector<std::string> args;  // arguments after the program name
  StdioMode stdinMode = StdioMode::kInherit;
  StdioMode stdoutMode = StdioMode::kInherit;
  StdioMode stderrMode = StdioMode::kInherit;
};

// A started child process that this process owns: it is killed (with its process group or job)
// and reaped when the Child is destroyed before it was waited for.
class Child {
 public:
  // Failures read "start <program>: <system text>".
  static Result<Child> Spawn(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  ProcessId Pid() const;

  // Waits up to `timeout` for the child to exit and returns its exit code (128 + the signal
  // number when a signal ended it on Linux). A time-out is ErrProcessWaitTimedOut and leaves the
  // child running; after a successful wait later calls return the same code.
  Result<int> Wait(std::chrono::milliseconds timeout);

  // Ends the child and everything in its process group (job). Nothing happens once it was reaped.
  Error Kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts a process that must outlive this one (self-delete and removal helpers): its own
// session, no console window, no inherited handles, standard streams on the null device (the
// stdio modes of `options` are not used). Returns its process id.
Result<ProcessId> SpawnDetached(const SpawnOptions& options);

// The outcome of waiting for a process that need not be a child of this one.
struct ProcessExitWait {
  enum class Outcome {
    kExited,      // it exited, or no process with this id exists
    kTimedOut,    // still running after the time-out
    kOpenFailed,  // the process could not be opened for waiting (error holds the system text)
    kWaitFailed,  // the wait itself failed (error holds the system text)
  };
  Outcome outcome = Outcome::kExited;
  Error error;
};
// Windows: OpenProcess(SYNCHRONIZE) (ERROR_INVALID_PARAMETER: the process is gone) and
// WaitForSingleObject. Linux: pidfd_open (ESRCH: gone) and poll. An id outside the platform's
// range names no process.
ProcessExitWait WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout);

// Arranges for a file to be deleted at the next restart (Windows MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT). Linux can unlink a file that a running process was started from,
// so the file is deleted at once. Failures carry the system's text.
Error ScheduleDeleteAtReboot(const std::string& path);

// Windows command-line quoting of one argument (the rules CommandLineToArgvW reads back);
// shared with tests.
std::string quoteWindowsArg(std::string_view arg);

}  // namespace vexil::platform
