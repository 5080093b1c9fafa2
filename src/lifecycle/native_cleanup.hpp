#pragma once
// Deleting a one-use bootstrap executable (a Rescue or enrollment file) after use. A running
// Windows executable cannot delete its own file, so the finishing process starts a detached
// helper running the "cleanup" command, which waits for the bootstrap process to exit, deletes
// its file and, when the helper runs from a temporary copy, has that copy deleted at the next
// restart.
//
//   Error err = lifecycle::ScheduleSelfDelete(exePath);          // in the finishing bootstrap
//   Error err = lifecycle::RunNativeCleanup(target, pid, helper); // body of "cleanup"
//
// Helper command line: program = the installed Host executable when it can be trusted, else the
// temporary copy; arguments "cleanup" "--target" <absolute bootstrap path> "--parent-pid" <pid>
// and, only for the copy, "--cleanup-helper" <copy path>.
//
// The helper inherits this process's rights (an administrator's, for a Rescue), and on a PC
// without an installed Host any user can create the installed executable's path. So that path is
// used only when the executable and every directory from the Host root down to it pass the
// protected-node check, and the executable is the image of the registered "VexilHost" service;
// anything else gets the temporary copy, exactly as when no Host is installed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/protected_node.hpp"

namespace vexil::lifecycle {

inline constexpr std::string_view kCleanupCommand = "cleanup";
inline constexpr std::string_view kCleanupCopyDirPrefix = "vexil-native-cleanup-";
inline constexpr std::string_view kCleanupCopyName = "vexil-host-cleanup.exe";
inline constexpr std::string_view kRescuePrefix = "vexil-rescue-";
inline constexpr std::string_view kEnrollPrefix = "vexil-enroll-";
inline constexpr std::string_view kBootstrapSuffix = ".exe";
// The service whose image the installed Host executable must be.
inline constexpr std::string_view kHostServiceName = "VexilHost";

// How long the helper waits for the bootstrap process, and for its file to become deletable.
inline constexpr std::chrono::milliseconds kParentExitTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kRemoveTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kRemoveRetryInterval = std::chrono::milliseconds(250);

// Starts the detached helper that deletes the bootstrap executable at `path` once this process
// has exited. An empty path does nothing. Errors: "prepare native cleanup helper: %w",
// "start native customer executable cleanup: %w".
Error ScheduleSelfDelete(const std::string& path);

// The body of the "cleanup" command. Refuses a parent process id below 1 and any target whose
// file name is not a bootstrap name ("vexil-rescue-*.exe" or "vexil-enroll-*.exe", any letter
// case) before anything else happens; waits for the parent to exit, deletes the target (retrying
// while it is locked), then, when a helper path is given, checks that it names this process's
// own executable and schedules it for deletion at the next restart.
Error RunNativeCleanup(const std::string& target, std::int64_t parentPid,
                       const std::string& helperPath);

// ---- Parts exposed for tests and for the command that wires them.

// Copies the bootstrap executable into a new temporary directory ("vexil-native-cleanup-*")
// as "vexil-host-cleanup.exe" (0700) and returns the copy's path. On failure the partial copy
// and the directory are removed.
Result<std::string> temporaryCleanupCopy(const std::string& path);

// Waits for a process to exit; a process that no longer exists counts as exited.
Error waitForProcess(std::int64_t pid, std::chrono::milliseconds timeout);

// Whether a file name is a bootstrap executable's name.
bool isBootstrapName(std::string_view fileName);

// The installed Host executable under ProgramData: ProgramData/Vexil/Host/bin/vexil-host (with
// ".exe" on Windows). nullopt when ProgramData is unset, empty or not absolute, so that a
// relative name is never taken from the working directory.
std::optional<std::string> installedHostPath(const std::optional<std::string>& programData);

// What an installed Host executable must pass before it runs the cleanup: the protected-node check
// (applied to the Host root, its "bin" directory and the executable, in that order) and the
// service-image check of the executable against kHostServiceName.
struct InstalledHostChecks {
  platform::NodeGuard verifyNode;
  std::function<Error(const std::string& program)> verifyServiceImage;
};
// platform::VerifyNode and platform::VerifyServiceImage.
InstalledHostChecks defaultInstalledHostChecks();

// installedHostPath(programData) when it passes every check; nullopt otherwise (nothing there,
// a node that is not protected, a link, or not the service's image).
std::optional<std::string> trustedInstalledHost(const std::optional<std::string>& programData,
                                                const InstalledHostChecks& checks);

// The helper's arguments (after the program name).
std::vector<std::string> cleanupHelperArgs(const std::string& target, platform::ProcessId parent,
                                           const std::string& helperCopy);

struct SelfDeleteHooks {
  // The installed Host executable when it can be trusted (trustedInstalledHost).
  std::function<std::optional<std::string>()> installedHost;
  std::function<Result<std::string>(const std::string& path)> makeCopy;
  std::function<Result<platform::ProcessId>(const platform::SpawnOptions&)> spawnDetached;
  platform::ProcessId parentPid = 0;
};
SelfDeleteHooks defaultSelfDeleteHooks();
Error scheduleSelfDelete(const std::string& path, const SelfDeleteHooks& hooks);

struct NativeCleanupOptions {
  std::chrono::milliseconds parentExitTimeout = kParentExitTimeout;
  std::chrono::milliseconds removeTimeout = kRemoveTimeout;
  std::chrono::milliseconds removeRetryInterval = kRemoveRetryInterval;
  std::function<Result<std::string>()> executablePath;                 // this process's file
  std::function<Error(const std::string& path)> scheduleDeleteAtReboot;
};
NativeCleanupOptions defaultNativeCleanupOptions();
Error runNativeCleanup(const std::string& target, std::int64_t parentPid,
                       const std::string& helperPath, const NativeCleanupOptions& options);

}  // namespace vexil::lifecycle
