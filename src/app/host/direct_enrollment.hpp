#pragma once
// The direct enrollment of an enrollment-named executable: checks its own signature, enrolls the
// machine with the code from its name (or repairs an existing enrollment), installs the service,
// waits for the installed Daemon's health acknowledgment and schedules its own deletion. It runs
// as the setup window's operation.
//
//   Error err = enrollmentui::Run([&](enrollmentui::Reporter& r) {
//     return runDirectEnrollmentAt(exe, code, std::string(build::kBridgeURL), r, out);
//   });
//
// Every step is followed by an enrollment attempt, and every error it returns has passed through
// the attempt's Fail: an enrollment::Failure with the redacted report, the step's error as its
// cause. A failed run leaves what it achieved: a saved enrollment (the next run repairs and does
// not spend the code again) and an installed service; the executable is deleted only after
// success. On success one line goes to `out`:
// {"installer_version":"0.16.3","ok":true,"service_ready":true,"source_cleanup_scheduled":true}.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/host/emitter.hpp"
#include "app/host/service_commands.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "enrollmentui/window.hpp"
#include "hostsupervisor/diagnostics.hpp"
#include "persistent/store.hpp"

namespace vexil::app {

// How long the installed Daemon has to confirm its health.
inline constexpr std::chrono::seconds kEnrollmentHealthTimeout{120};

// The outside steps of the flow, as functions so that tests can replace them.
struct DirectEnrollmentSteps {
  // expectedPublisher, verify, preflight, install and repair are used.
  ServiceSteps service;
  std::function<Result<std::shared_ptr<persistent::Store>>()> openStore;
  std::function<Result<persistent::Enrollment>(const std::string& bridgeURL, std::string code)> consume;
  std::function<std::optional<hostsupervisor::HealthWaitError>(const std::string& root, const std::string& expected,
                                                               Time since, std::chrono::milliseconds timeout)>
      waitHealthy;
  std::chrono::milliseconds healthTimeout = kEnrollmentHealthTimeout;
  std::function<Error(const std::string& executable)> scheduleSelfDelete;

  // The real steps: the store at the default root with the machine protector and the node guards,
  // the Bridge, the service manager, the health marker and the detached self-delete. A
  // development build takes a shorter health wait from VEXIL_DEV_ENROLLMENT_HEALTH_TIMEOUT_MS.
  static DirectEnrollmentSteps Production();
};

// The flow; the device's display name on success.
Result<std::string> runDirectEnrollmentAt(const std::string& executable, std::string code,
                                          const std::string& bridgeURL, enrollmentui::Reporter& reporter,
                                          lockedEmitter& out,
                                          const DirectEnrollmentSteps& steps = DirectEnrollmentSteps::Production());

}  // namespace vexil::app
