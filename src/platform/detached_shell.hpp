#pragma once
// A command text run by the system's command interpreter in a process that outlives this one: the
// last step of a helper that must delete its own program file (the removal helper).
//
//   auto pid = platform::SpawnDetachedShell(command, helperDir);
//
// Windows: "cmd.exe" from the system directory with the command line
// `cmd.exe /d /q /v:off /s /c "<command>"`, hidden, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
// no inherited handles; when this process runs in a job that lets its members break away, the
// interpreter leaves it (CREATE_BREAKAWAY_FROM_JOB), so that closing the job does not end it.
// Linux: "/bin/sh -c <command>" in its own session, standard streams on /dev/null, only
// descriptors 0-2 passed on, reaped by a background thread while this process lives. In a
// process of a systemd service (INVOCATION_ID set) it starts through "systemd-run --scope
// --quiet --collect --" from PATH when there is one: a process left in the service's control
// group is killed when the service stops, and the service stops when its main process ends.
// Both start in `workingDir`. The caller builds the command in the interpreter's own syntax and is
// responsible for its quoting. Failures read "start <interpreter>: <system text>".
#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace vexil::platform {

Result<ProcessId> SpawnDetachedShell(const std::string& command, const std::string& workingDir);

}  // namespace vexil::platform
