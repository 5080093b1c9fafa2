#include "hostservice/service.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/named_mutex.hpp"
#include "platform/process.hpp"
#include "platform/protected_node.hpp"

namespace vexil::hostservice {

namespace {

using platform::ErrServiceDoesNotExist;
using platform::Service;
using platform::ServiceManager;
using platform::ServiceState;

Result<std::unique_ptr<ServiceManager>> connect(const LifecycleOptions& options) {
  return options.connect ? options.connect() : ServiceManager::Connect();
}

std::chrono::milliseconds pollInterval(const LifecycleOptions& options) {
  return options.stopPollInterval.count() > 0 ? options.stopPollInterval : kStopPollInterval;
}

std::chrono::milliseconds stopTimeout(const LifecycleOptions& options) {
  return options.stopTimeout.count() > 0 ? options.stopTimeout : kStopTimeout;
}

Error secureNode(const LifecycleOptions& options, const std::string& path) {
  return options.guards.secure ? options.guards.secure(path) : platform::SecureNode(path);
}

platform::ServiceDefinition definition(const std::string& installed, platform::ServiceQuoting quoting,
                                       std::string account) {
  return {.name = kServiceName,
          .displayName = kServiceDisplayName,
          .description = kServiceDescription,
          .commandLine = platform::ServiceCommandLine(installed, {kServiceArgument}, quoting),
          .account = std::move(account)};
}

// The "bin" directory and the installed executable under the absolute, cleaned root (the root
// may be given relative).
struct InstalledPaths {
  std::string bin;
  std::string executable;
};
Result<InstalledPaths> installedPaths(const std::string& root) {
  auto absolute = platform::AbsPath(root);
  if (!absolute) return absolute.error();
  return InstalledPaths{InstalledBinDir(*absolute), InstalledExecutablePath(*absolute)};
}

// Creates "bin" under the root, secures it and copies the executable into it unless it already
// is the installed one. Copy failures come back as they are; directory failures with their own
// context.
struct PlacedExecutable {
  Error directory;
  Error copy;
};
PlacedExecutable placeExecutable(const std::string& executable, const InstalledPaths& installed,
                                 const LifecycleOptions& options) {
  if (Error err = platform::MakeDirs(installed.bin, 0700)) {
    return {Errorf("prepare Vexil Host bin directory: %w", err), {}};
  }
  if (Error err = secureNode(options, installed.bin)) return {Errorf("prepare Vexil Host bin directory: %w", err), {}};
  auto source = platform::AbsPath(executable);
  if (!source) return {{}, source.error()};
  if (platform::SamePathText(*source, installed.executable)) return {};
  return {{}, CopyExecutable(*source, installed.executable, options.guards)};
}

// Restart actions, then their use for non-crash failures.
Error configureRecovery(Service& service) {
  if (Error err = service.SetRecovery(kServiceRecovery)) return Errorf("configure Vexil Host service recovery: %w", err);
  if (Error err = service.SetNonCrashRecovery()) return Errorf("configure Vexil Host non-crash recovery: %w", err);
  return {};
}

// Asks every poll interval until the service reports stopped, up to the time-out. Returns the
// query error, or whether it stopped.
Result<bool> waitStopped(Service& service, const LifecycleOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + stopTimeout(options);
  for (;;) {
    auto state = service.Query();
    if (!state) return state.error();
    if (*state == ServiceState::kStopped) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollInterval(options));
  }
}

Error stopForRepair(Service& service, const LifecycleOptions& options) {
  auto state = service.Query();
  if (!state) return Errorf("query Vexil Host service: %w", state.error());
  if (*state == ServiceState::kStopped) return {};
  if (Error err = service.Stop()) return Errorf("stop Vexil Host service for repair: %w", err);
  auto stopped = waitStopped(service, options);
  if (!stopped) return Errorf("wait for Vexil Host service to stop: %w", stopped.error());
  if (!*stopped) return Error::New("Vexil Host service did not stop within 30 seconds");
  return {};
}

}  // namespace

std::string InstalledBinDir(const std::string& root) { return platform::JoinPath({root, "bin"}); }

std::string InstalledExecutablePath(const std::string& root) {
  return platform::JoinPath({root, "bin", std::string("vexil-host") + std::string(platform::kExecutableSuffix)});
}

Error PreflightInstall(const LifecycleOptions& options) {
  auto manager = connect(options);
  if (!manager) return manager.error();
  auto service = (*manager)->Open(kServiceName);
  if (!service) {
    if (Is(service.error(), ErrServiceDoesNotExist)) return {};
    return Errorf("inspect existing Vexil Host service: %w", service.error());
  }
  return Error::New("Vexil Host service is already installed; use vexil-host repair");
}

Error Install(const std::string& executable, const std::string& root, const LifecycleOptions& options) {
  if (Error err = PreflightInstall(options)) return err;
  auto installed = installedPaths(root);
  if (!installed) return installed.error();
  PlacedExecutable placed = placeExecutable(executable, *installed, options);
  if (placed.directory) return placed.directory;
  if (placed.copy) return Errorf("install Vexil Host executable: %w", placed.copy);

  auto manager = connect(options);
  if (!manager) return manager.error();
  auto service =
      (*manager)->Create(definition(installed->executable, platform::ServiceQuoting::kInstall, /*account=*/""));
  if (!service) return Errorf("create Vexil Host service: %w", service.error());
  if (Error err = configureRecovery(**service)) {
    // Never leave a service without its restarts behind.
    (void)(*service)->Delete();
    return err;
  }
  if (Error err = (*service)->Start()) {
    return Errorf("start Vexil Host service (enrollment preserved; run vexil-host repair): %w", err);
  }
  return {};
}

Error Repair(const std::string& executable, const std::string& root, const LifecycleOptions& options) {
  auto manager = connect(options);
  if (!manager) return manager.error();
  auto service = (*manager)->Open(kServiceName);
  if (!service) {
    if (Is(service.error(), ErrServiceDoesNotExist)) return Install(executable, root, options);
    return Errorf("open Vexil Host service for repair: %w", service.error());
  }
  if (Error err = stopForRepair(**service, options)) return err;

  auto installed = installedPaths(root);
  if (!installed) return installed.error();
  PlacedExecutable placed = placeExecutable(executable, *installed, options);
  if (placed.directory) return placed.directory;
  if (placed.copy) return Errorf("restore Vexil Host executable: %w", placed.copy);

  auto config = (*service)->QueryConfig();
  if (!config) return Errorf("read Vexil Host service configuration: %w", config.error());
  if (Error err = (*service)->ChangeConfig(definition(installed->executable, platform::ServiceQuoting::kRepair, kServiceAccount))) {
    return Errorf("repair Vexil Host service configuration: %w", err);
  }
  if (Error err = configureRecovery(**service)) return err;
  if (Error err = (*service)->Start()) return Errorf("start repaired Vexil Host service: %w", err);
  return {};
}

Error Uninstall(const LifecycleOptions& options) {
  auto manager = connect(options);
  if (!manager) return manager.error();
  auto service = (*manager)->Open(kServiceName);
  if (!service) {
    if (Is(service.error(), ErrServiceDoesNotExist)) return {};
    return Errorf("open Vexil Host service: %w", service.error());
  }
  // The stop and its wait are best effort: a service that does not stop in time, or cannot be
  // asked, is still deleted (on Windows it is then removed once it stops).
  (void)(*service)->Stop();
  (void)waitStopped(**service, options);
  if (Error err = (*service)->Delete()) return Errorf("delete Vexil Host service: %w", err);
  return {};
}

Result<ReleaseFunc> AcquireLifecycleLock() {
  auto held = platform::TryLockNamedMutex(kLifecycleMutexName, kLifecycleMutexDescriptor);
  if (!held) {
    if (Is(held.error(), platform::ErrMutexHeld)) return ErrLifecycleBusy;
    return Errorf("create Vexil lifecycle lock: %w", held.error());
  }
  auto lock = std::make_shared<platform::HeldMutex>(std::move(*held));
  return ReleaseFunc([lock] { (void)lock->Release(); });
}

}  // namespace vexil::hostservice
