#pragma once
// The Host service's registration: install, repair and uninstall of the "VexilHost" service, and
// the machine-wide lock that serialises such lifecycle operations across processes.
//
//   if (Error err = hostservice::PreflightInstall()) return err;      // "already installed" ...
//   if (Error err = hostservice::Install(exe, root)) return err;      // copied, registered, started
//
//   auto release = hostservice::AcquireLifecycleLock();                // repair, uninstall, ...
//   if (!release) return release.error();    // "another Vexil lifecycle operation is already running"
//   hostservice::Repair(exe, root);  (*release)();
//
// The service runs the installed executable, "bin/vexil-host" ("bin\vexil-host.exe" on Windows)
// under the Host root, with the single argument "service". Install copies the running executable
// there (unless it runs from there already), registers the service with its recovery actions and
// starts it; Repair stops the service, restores the executable, rewrites the registration and
// starts it again; Uninstall stops and deletes the registration and is a success when there is
// none. Removing the Host itself (Decommission) follows uninstall elsewhere.
//
// The registration, by platform (the service manager seam of platform/service_manager.hpp):
// Windows, a service of the service control manager with restarts after 5, 15 and 60 seconds,
// also after error exits; Linux, the systemd unit "VexilHost.service" with Restart=on-failure and
// RestartSec=5 (systemd has no stepped delays).
//
// Errors, as the user reads them:
//   PreflightInstall  "inspect existing Vexil Host service: <cause>",
//                     "Vexil Host service is already installed; use vexil-host repair"
//   Install           "prepare Vexil Host bin directory: <cause>", "install Vexil Host executable: <cause>",
//                     "create Vexil Host service: <cause>", "configure Vexil Host service recovery: <cause>",
//                     "configure Vexil Host non-crash recovery: <cause>" (the new service is deleted again),
//                     "start Vexil Host service (enrollment preserved; run vexil-host repair): <cause>"
//   Repair            "open Vexil Host service for repair: <cause>", the stop errors below,
//                     "restore Vexil Host executable: <cause>", "read Vexil Host service configuration: <cause>",
//                     "repair Vexil Host service configuration: <cause>", the recovery errors,
//                     "start repaired Vexil Host service: <cause>"
//   stop for repair   "query Vexil Host service: <cause>", "stop Vexil Host service for repair: <cause>",
//                     "wait for Vexil Host service to stop: <cause>",
//                     "Vexil Host service did not stop within 30 seconds"
//   Uninstall         "open Vexil Host service: <cause>", "delete Vexil Host service: <cause>"
//   lock              "another Vexil lifecycle operation is already running" (ErrLifecycleBusy),
//                     "create Vexil lifecycle lock: <cause>"
// A failure to connect to the service manager is returned as the system reports it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "hostservice/copy_executable.hpp"
#include "platform/service_manager.hpp"

namespace vexil::hostservice {

inline constexpr const char* kServiceName = "VexilHost";
inline constexpr const char* kServiceDisplayName = "Vexil Host";
inline constexpr const char* kServiceDescription = "Vexil enrolled remote access host";
// The single argument the service manager starts the installed executable with.
inline constexpr const char* kServiceArgument = "service";
// The account repair writes (install leaves it empty, which means the same).
inline constexpr const char* kServiceAccount = "LocalSystem";
// Restarts after 5, 15 and 60 seconds; the failure count is reset after a day.
inline const platform::ServiceRecovery kServiceRecovery{
    {std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(60)}, std::chrono::seconds(86400)};

// The lifecycle lock: full access for SYSTEM and Administrators, protected from inheritance
// (Windows; on Linux the lock directory's own protection stands for the descriptor).
inline constexpr const char* kLifecycleMutexName = "Global\\VexilHostLifecycleV1";
inline constexpr const char* kLifecycleMutexDescriptor = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline const Error ErrLifecycleBusy = NewSentinel("another Vexil lifecycle operation is already running");

// How long repair waits for the service to stop, and how often it asks. Uninstall waits the same.
inline constexpr std::chrono::milliseconds kStopPollInterval{250};
inline constexpr std::chrono::milliseconds kStopTimeout{std::chrono::seconds(30)};

// The directory "bin" under the Host root, and the installed executable in it.
std::string InstalledBinDir(const std::string& root);
std::string InstalledExecutablePath(const std::string& root);

// What the operations use; tests replace the service manager's waits and the node guards.
struct LifecycleOptions {
  // Absent: platform::ServiceManager::Connect.
  std::function<Result<std::unique_ptr<platform::ServiceManager>>()> connect;
  // The guards for the "bin" directory and the copied executable (absent: the platform's).
  NodeGuards guards;
  std::chrono::milliseconds stopPollInterval = kStopPollInterval;  // 0 means kStopPollInterval
  std::chrono::milliseconds stopTimeout = kStopTimeout;            // 0 means kStopTimeout
};

// Nil when no "VexilHost" service exists.
Error PreflightInstall(const LifecycleOptions& options = {});
Error Install(const std::string& executable, const std::string& root, const LifecycleOptions& options = {});
// Install, when the service does not exist.
Error Repair(const std::string& executable, const std::string& root, const LifecycleOptions& options = {});
Error Uninstall(const LifecycleOptions& options = {});

// Releases the lifecycle lock; runs once (later calls do nothing). On Windows it must run on the
// thread that took the lock.
using ReleaseFunc = std::function<void()>;
// Takes the lock without waiting.
Result<ReleaseFunc> AcquireLifecycleLock();

}  // namespace vexil::hostservice
