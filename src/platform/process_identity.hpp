#pragma once
// Which process a process id names: its creation time and the program it runs. A stored process
// id is trusted only together with its creation time, so that a reused id never stands for the
// process that wrote it.
//
//   Result<ProcessIdentity> self = CurrentProcessIdentity();
//   Result<std::string> image = ProcessImagePath(parentPid);
//   Result<std::uint64_t> created = ProcessCreationTime(pid);   // Windows file time
//   Result<ProcessDescription> d = DescribeProcess(pid);        // both, of one and the same process
//
//   auto p = ProcessHandle::Open(pid);          // held open: the id cannot name another process
//   if (p && *p->CreationTime() == recorded) p->WaitExit(std::chrono::seconds(60));
//
// Windows: OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, plus SYNCHRONIZE for a ProcessHandle),
// GetProcessTimes and QueryFullProcessImageNameW on that handle; the parent from a Toolhelp
// snapshot. Linux: the start time in /proc/<pid>/stat (clock ticks after boot) plus the boot time
// ("btime" in /proc/stat), converted to a Windows file time (100-ns ticks since 1601-01-01 UTC),
// so that a file holding it has one format on both systems; the image is /proc/<pid>/exe (a
// program file deleted since the start keeps the kernel's " (deleted)" mark, so it names no file);
// DescribeProcess reads both through one open /proc/<pid> directory, and a ProcessHandle is a
// pidfd. Failures carry the system's text; a process that does not exist carries
// ErrNoSuchProcess.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace vexil::platform {

inline const Error ErrNoSuchProcess = NewSentinel("no such process");

struct ProcessIdentity {
  ProcessId pid = 0;
  std::uint64_t created = 0;  // Windows file time
};

Result<std::uint64_t> ProcessCreationTime(ProcessId pid);
Result<ProcessIdentity> CurrentProcessIdentity();
ProcessId ParentProcessId();
// The full path of the program the process runs.
Result<std::string> ProcessImagePath(ProcessId pid);

// A process's identity and program, read from one opening of the process.
struct ProcessDescription {
  ProcessIdentity identity;
  std::string image;
};
Result<ProcessDescription> DescribeProcess(ProcessId pid);

// A process opened for querying and waiting. While it is open, its id stays bound to this
// process (Windows keeps the process object; a Linux pidfd refers to the process, not the id).
class ProcessHandle {
 public:
  static Result<ProcessHandle> Open(ProcessId pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  ProcessId Pid() const { return pid_; }
  // The creation time as a Windows file time. Linux reads /proc/<pid>/stat: should the process
  // have ended and its id been taken again since Open, the time read is the newcomer's, which
  // never equals a time recorded before Open.
  Result<std::uint64_t> CreationTime() const;
  // True when the process has exited within `timeout`, false when it still runs.
  Result<bool> WaitExit(std::chrono::milliseconds timeout) const;

 private:
  ProcessHandle(std::intptr_t handle, ProcessId pid) : handle_(handle), pid_(pid) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // pidfd (Linux) or HANDLE (Windows)
  ProcessId pid_ = 0;
};

// ---- Shared with tests.

// Windows file time of a Linux start time: `bootTime` seconds since 1970 plus `startTicks` clock
// ticks of `ticksPerSecond`.
std::uint64_t fileTimeFromBoot(std::uint64_t bootTime, std::uint64_t startTicks, std::uint64_t ticksPerSecond);
// The start time (field 22) of a /proc/<pid>/stat line; the command name in parentheses may hold
// blanks and parentheses of its own.
Result<std::uint64_t> statStartTicks(std::string_view stat);

}  // namespace vexil::platform
