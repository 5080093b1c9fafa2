#pragma once
// The system's service manager, reduced to what installing, repairing, retiring and running the
// Host service needs. The texts a user sees ("create Vexil Host service: ...") belong to the
// callers; failures here carry the system's text and, where callers branch on them, a sentinel.
//
//   auto scm = platform::ServiceManager::Connect();
//   Result<std::unique_ptr<platform::Service>> svc = (*scm)->Open("VexilHost");
//   if (!svc && Is(svc.error(), platform::ErrServiceDoesNotExist)) ...
//   (*svc)->Stop(); (*svc)->Query();  (*svc)->Delete();
//
//   // in the service process:
//   Error err = platform::RunService("VexilHost", [](const Context& ctx) { return supervise(ctx); });
//
// Windows: the service control manager (OpenSCManagerW, CreateServiceW, ChangeServiceConfig2W
// for the description and the failure actions, StartServiceW, ControlService, QueryServiceStatus,
// QueryServiceConfigW, DeleteService); RunService runs StartServiceCtrlDispatcherW when the process
// was started by the service control manager.
//
// Linux: systemd. A service is the unit "<name>.service" in the unit directory (by default
// /etc/systemd/system; VEXIL_SYSTEMD_UNIT_DIR replaces it for tests) driven through the
// `systemctl` found on PATH. Create writes the unit (atomic, protected) and runs "daemon-reload";
// Start runs "enable --now"; Stop "stop --no-block"; Query reads "show --property=ActiveState
// --value" (active and reloading are running, inactive and failed stopped, activating start
// pending, deactivating stop pending); ChangeConfig rewrites the unit and runs "daemon-reload";
// Delete runs "disable", removes the unit file and runs "daemon-reload". `systemctl` is looked up
// in the absolute entries of PATH only, and its complaint ("systemctl <args>: <first line>") is the
// error. A missing unit file, and systemctl's "not found"/"not loaded"/"does not exist" answers,
// are ErrServiceDoesNotExist. The unit:
//   [Unit] Description=<display name> (<description>)
//   [Service] Type=notify, ExecStart=<image> <args...>, Restart=on-failure, RestartSec=5,
//             TimeoutStopSec=35, KillMode=mixed
//   [Install] WantedBy=multi-user.target
// systemd has no stepped restart delays: the recovery of SetRecovery is the unit's fixed
// "Restart=on-failure" with "RestartSec=5", and SetRecovery itself changes nothing.
// RunService treats a process with NOTIFY_SOCKET set as started by the service manager: it writes
// "READY=1" to that socket (a path, or an abstract name written "@name") once the run function
// runs and "STOPPING=1" at a stop request (SIGTERM); exit statuses 1 and 2 stand for the
// service-specific exit codes, and a run function's error is written to standard error (the
// journal) as "<name>: <text>". The run function runs on a thread of its own; SIGTERM is blocked
// in the calling thread before that thread starts and read from a signalfd, so RunService is
// called before the process starts other threads (one started earlier would take SIGTERM's
// default action). A NOTIFY_SOCKET that cannot be used is returned as the error before anything
// runs; a failed "READY=1" ends the run function and the process with status 1.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil::platform {

// The service does not exist (Windows ERROR_SERVICE_DOES_NOT_EXIST, 1060).
inline const Error ErrServiceDoesNotExist = NewSentinel("the specified service does not exist as an installed service");
// The service is marked for deletion (Windows ERROR_SERVICE_MARKED_FOR_DELETE, 1072).
inline const Error ErrServiceMarkedForDelete = NewSentinel("the specified service has been marked for deletion");

// What a service runs and how it is shown.
struct ServiceDefinition {
  std::string name;         // "VexilHost"
  std::string displayName;  // "Vexil Host"
  std::string description;  // "Vexil enrolled remote access host"
  // The command line the service manager starts: on Windows the image path as registered
  // (quoted as the caller chose); on Linux the unit's ExecStart line.
  std::string commandLine;
  // Windows: the account to write ("" = LocalSystem at install, "LocalSystem" at repair).
  std::string account;
};

enum class ServiceState {
  kStopped,
  kStartPending,
  kStopPending,
  kRunning,
  kOther,  // continue/pause pending, paused, or anything the system adds
};

// The registered configuration that callers check or rewrite.
struct ServiceConfig {
  std::string commandLine;  // Windows: the binary path; Linux: the unit's ExecStart value
  std::string displayName;
  std::string account;
};

// Restart delays of the recovery actions and how long the failure count lasts.
struct ServiceRecovery {
  std::vector<std::chrono::seconds> restartDelays;  // {5s, 15s, 60s}
  std::chrono::seconds resetPeriod{0};              // 86400s
};

// One opened service. Closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual Error Start() = 0;
  // Sends the stop request and returns without waiting for the service to stop.
  virtual Error Stop() = 0;
  virtual Result<ServiceState> Query() = 0;
  virtual Result<ServiceConfig> QueryConfig() = 0;
  // Rewrites the command line, display name, description and account, keeps the rest, and sets
  // the start type to automatic.
  virtual Error ChangeConfig(const ServiceDefinition& definition) = 0;
  // Sets the restart actions (first call) and the flag that applies them to non-crash failures
  // too (second call); the two steps fail separately, as callers report them separately.
  virtual Error SetRecovery(const ServiceRecovery& recovery) = 0;
  virtual Error SetNonCrashRecovery() = 0;
  // Removes the registration; a running service is only marked for deletion (Windows) or keeps
  // running without its unit (Linux) until it stops.
  virtual Error Delete() = 0;
};

class ServiceManager {
 public:
  // Connects to the local service manager.
  static Result<std::unique_ptr<ServiceManager>> Connect();
  virtual ~ServiceManager() = default;
  // ErrServiceDoesNotExist / ErrServiceMarkedForDelete in the chain where the system says so.
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  // Own process, automatic start, error control "ignore", no dependencies; the service is not
  // started.
  virtual Result<std::unique_ptr<Service>> Create(const ServiceDefinition& definition) = 0;
};

// Service-specific exit codes: the run function failed (1), or did not end within 30 seconds of a
// stop request (2).
inline constexpr int kServiceExitRunFailed = 1;
inline constexpr int kServiceExitStopTimedOut = 2;

using ServiceRunFunc = std::function<Error(const Context&)>;

struct RunServiceOptions {
  // How long a stop request waits for the run function before the service stops with
  // kServiceExitStopTimedOut. Tests shorten it.
  std::chrono::milliseconds stopWait{std::chrono::seconds(30)};
};

// Runs `run` as the service `name` when the service manager started this process, otherwise in the
// foreground with a context that never ends (its result is returned). As the service: the status
// sequence start pending → running (accepting stop and shutdown) → stop pending → stopped; at a
// stop request the context is cancelled and the run function gets `stopWait` to return. Returns
// the error of starting the dispatcher; as the service, the process's exit status follows the
// stop (0, 1 or 2): RunService ends the process with that status itself.
Error RunService(const std::string& name, const ServiceRunFunc& run, const RunServiceOptions& options = {});

// How a service's command line is written. Windows: install writes the program quoted only when
// it holds white space or quotation marks (the rules of a command-line argument), repair always
// quotes it. Linux has one form, systemd's ExecStart syntax: a word that holds anything but
// letters, digits and "/._+,:=@-" goes in double quotation marks with C escapes ("\\", "\"", and
// "\xNN" for every byte outside printable ASCII); "%" is doubled everywhere (a unit specifier) and
// "$" too (a variable reference). The program must be an absolute path.
//   ServiceCommandLine("/var/lib/Vexil/Host/bin/vexil-host", {"service"}, ServiceQuoting::kInstall)
enum class ServiceQuoting { kInstall, kRepair };
std::string ServiceCommandLine(const std::string& program, const std::vector<std::string>& args,
                               ServiceQuoting quoting);
// The two forms, for tests on either platform.
std::string windowsServiceCommandLine(const std::string& program, const std::vector<std::string>& args,
                                      ServiceQuoting quoting);
std::string systemdExecStart(const std::string& program, const std::vector<std::string>& args);

// True when the service manager started this process (Windows: its parent process is
// services.exe; Linux: NOTIFY_SOCKET is set).
Result<bool> StartedByServiceManager();

}  // namespace vexil::platform
