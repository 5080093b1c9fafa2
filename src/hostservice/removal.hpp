#pragma once
// Removing a whole Host installation, the running executables and the service that runs them
// included. A process cannot delete its own program file, so the Host hands the job to a private
// copy of itself:
//
//   // the worker after a revocation (its parent is the supervisor):
//   if (Error err = hostservice::PrepareRevocationCleanup(root)) ...
//   // the uninstall command and the service after a revocation:
//   if (Error err = hostservice::Decommission(executable, root)) ...
//   // "vexil-host cleanup-host", in the copy:
//   return hostservice::RunNativeHostCleanup();
//
// Scheduling (scheduleRemoval): the running executable is copied (atomic, protected, compared by
// SHA-256) as "vexil-host-cleanup" (+ ".exe" on Windows) into a new protected directory
// "vexil-host-removal-*" in the temporary directory; "request.json" there names the removal
// target (the Host root's parent + "Host.removing-" + 32 random lowercase hex digits) and the
// processes that must end first, each with its creation time:
//
//   {"target":"…","processes":[{"pid":12,"created":{"LowDateTime":1,"HighDateTime":2}}]}
//
// The copy is started detached through the command interpreter with "cleanup-host"; once it has
// created "ready" in its directory the root is renamed to the target, so a new enrollment can
// start afresh at once. The copy checks its own name and directory, binds every process id to its
// recorded creation time, waits up to a minute for those processes to end, deletes the target
// (retrying for 15 seconds), and the interpreter then deletes the copy, the request, the marker
// and the directory.
//
// Windows: cmd.exe runs
//   start "" /b /wait "<helper>" cleanup-host & del /f /q "<request>" "<ready>" "<helper>" &
//   cd /d "<parent of dir>" & rd "<dir>"
// Linux: /bin/sh -c runs the same steps:
//   "<helper>" cleanup-host; /bin/rm -f -- "<request>" "<ready>" "<helper>"; cd "<parent of dir>";
//   /bin/rmdir -- "<dir>"
// Both refuse a directory with any character that means something inside the double quotes.
//
// Every path is checked against a fixed shape: the Host root must be exactly
// $ProgramData/Vexil/Host (Linux reads an unset ProgramData as /var/lib; Windows compares without
// regard to letter case), a removal target must lie directly in $ProgramData/Vexil, and no element
// of either path, up to the volume root, may be a link (Windows: any reparse point).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "platform/service_manager.hpp"

namespace vexil::hostservice {

inline constexpr std::string_view kHostServiceName = "VexilHost";
inline constexpr std::string_view kCleanupHostCommand = "cleanup-host";
inline constexpr std::string_view kRemovalDirPrefix = "vexil-host-removal-";
inline constexpr std::string_view kRemovalTargetPrefix = "Host.removing-";
inline constexpr std::string_view kRemovalRequestName = "request.json";
inline constexpr std::string_view kReadyMarkerName = "ready";

// The worker's part after a revocation: retireHostService(root, "VexilHost"), then
// scheduleRemoval with the running executable, the root and this process's parent (the
// supervisor).
Error PrepareRevocationCleanup(const std::string& root);
// retireHostService(root, "VexilHost"), then scheduleRemoval(executable, root) with no
// supervisor.
Error Decommission(const std::string& executable, const std::string& root);
// The "cleanup-host" command.
Error RunNativeHostCleanup();

// ---- The steps, exposed for tests.

// "vexil-host-cleanup" + the platform's executable suffix.
std::string cleanupHelperName();
// The installed executable under a Host root: <root>/bin/vexil-host (".exe" on Windows).
std::string installedExecutable(const std::string& root);

// "refusing unsafe Host removal target %q" unless the cleaned root is absolute and is
// $ProgramData/Vexil/Host.
Error validateHostRoot(const std::string& root);
// "refusing unrecognized Host removal target" unless the target is absolute, its parent is
// $ProgramData/Vexil and its name is "Host.removing-" + 32 hex digits; then rejectRemovalLinks.
Error validateRemovalTarget(const std::string& target);
// "Host cleanup path crosses a reparse point" when any existing element from the path up to its
// volume root is a link; elements that do not exist are skipped, other failures returned.
Error rejectRemovalLinks(const std::string& path);
// Deletes a validated target's tree without leaving its parent ("remove Vexil Host installation:
// %w"); a missing parent is success ("open Vexil installation directory: %w" otherwise).
Error removeHostTree(const std::string& target);

// The interpreter's command for a helper directory (see above): "cleanup directory must be a
// local path without shell syntax", "invalid generated cleanup directory". cleanupCommand picks
// the running platform's form; both are portable so that either can be tested anywhere.
Result<std::string> cleanupCommand(const std::string& dir);
Result<std::string> windowsCleanupCommand(const std::string& dir);
Result<std::string> posixCleanupCommand(const std::string& dir);

// Deletes the registration of service `name` only when its command line splits (the platform's
// way) into exactly the installed executable under `root` and "service": "refusing to remove an
// unexpected Host service image" otherwise. A missing service or one already marked for deletion
// is success.
Error retireHostService(platform::ServiceManager& manager, const std::string& root, const std::string& name);
// The same through the local service manager.
Error retireHostService(const std::string& root, const std::string& name);

// One process of the request: its id and creation time (a Windows file time).
struct RemovalProcess {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
};
struct RemovalRequest {
  std::string target;
  std::vector<RemovalProcess> processes;
};
// The compact JSON of request.json, and its lenient reading.
Result<std::string> encodeRemovalRequest(const RemovalRequest& request);
Result<RemovalRequest> decodeRemovalRequest(std::string_view text);

struct ScheduleOptions {
  // Starts the interpreter (platform::SpawnDetachedShell).
  std::function<Result<platform::ProcessId>(const std::string& command, const std::string& dir)> spawn;
  std::chrono::milliseconds readyPoll{25};
  std::chrono::milliseconds readyTimeout{std::chrono::seconds(5)};
};
ScheduleOptions defaultScheduleOptions();

// Schedules the removal of the Host root (see above). `supervisor` 0: none. A root that does not
// exist is success without anything started.
Error scheduleRemoval(const std::string& executable, const std::string& root, platform::ProcessId supervisor,
                      const ScheduleOptions& options);
Error scheduleRemoval(const std::string& executable, const std::string& root, platform::ProcessId supervisor);

struct CleanupOptions {
  std::function<Result<std::string>()> executablePath;  // platform::ExecutablePath
  std::chrono::milliseconds exitTimeout{std::chrono::minutes(1)};
  std::chrono::milliseconds removeRetry{100};
  std::chrono::milliseconds removeTimeout{std::chrono::seconds(15)};
};
CleanupOptions defaultCleanupOptions();
Error runNativeHostCleanup(const CleanupOptions& options);

}  // namespace vexil::hostservice
