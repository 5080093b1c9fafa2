#pragma once
// Which process a process id names: its creation time and the program it runs. A stored process
// id is trusted only together with its creation time, so that a reused id never stands for the
// process that wrote it.
//
//   Result<ProcessIdentity> self = CurrentProcessIdentity();
//   Result<std::string> image = ProcessImagePath(parentPid);
//   Result<std::uint64_t> created = ProcessCreationTime(pid);   // Windows file time
//
// Windows: OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), GetProcessTimes and
// QueryFullProcessImageNameW. Linux: the start time in /proc/<pid>/stat (clock ticks after boot)
// plus the boot time, converted to a Windows file time (100-ns ticks since 1601-01-01 UTC), so
// that a file holding it has one format on both systems; the image is /proc/<pid>/exe. Failures
// carry the system's text; a process that does not exist carries ErrNoSuchProcess.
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

}  // namespace vexil::platform
