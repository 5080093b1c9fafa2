#include "app/host/direct_enrollment.hpp"

#include <string_view>
#include <utility>

#include "app/host/enrolled_commands.hpp"
#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/host_version.hpp"
#include "enrollment/attempt.hpp"
#include "lifecycle/native_cleanup.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"

namespace vexil::app {

namespace {

// The updates the window shows, in the order of the normal paths.
const enrollmentui::Update kVerifyUpdate{std::string(enrollment::kStageVerify), "Verifying Vexil installer…",
                                         "Vexil is checking the release signature before making changes."};
const enrollmentui::Update kRepairUpdate{std::string(enrollment::kStageInstall), "Repairing Vexil Daemon…",
                                         "Vexil found an existing enrollment and is safely repairing its service."};
const enrollmentui::Update kRegisterUpdate{
    std::string(enrollment::kStageRegister), "Registering this device…",
    "Vexil is consuming the one-use enrollment and creating a protected device identity."};
const enrollmentui::Update kInstallUpdate{std::string(enrollment::kStageInstall), "Installing Vexil Daemon…",
                                          "Vexil is installing its automatic, silent service."};
const enrollmentui::Update kConnectUpdate{
    std::string(enrollment::kStageConnect), "Waiting for secure connection…",
    "The installed Daemon is connecting to Vexil Bridge and confirming its protected identity."};
const enrollmentui::Update kCompleteUpdate{std::string(enrollment::kStageComplete), "Vexil Daemon is ready",
                                           "This device is securely enrolled and online."};

// The window's reporter and the attempt: each update first moves the attempt to its stage.
class enrollmentProgress {
 public:
  enrollmentProgress(enrollmentui::Reporter& window, enrollment::Attempt& attempt)
      : window_(window), attempt_(attempt) {}
  void Report(const enrollmentui::Update& update) {
    attempt_.SetStage(update.stage);
    window_.Report(update);
  }

 private:
  enrollmentui::Reporter& window_;
  enrollment::Attempt& attempt_;
};

// The steps after the attempt exists; every error is returned raw, for the caller's Fail.
Result<std::string> enroll(const std::string& executable, std::string code, const std::string& bridgeURL,
                           enrollmentProgress& progress, enrollment::Attempt& attempt, lockedEmitter& out,
                           const DirectEnrollmentSteps& steps) {
  SecretString secretCode(std::move(code));
  const std::string hostVersion(build::HostVersion());
  progress.Report(kVerifyUpdate);
  if (bridgeURL.empty()) return Errorf("Bridge URL is not embedded in this Vexil Daemon");
  const std::string& expected = steps.service.expectedPublisher;
  if (expected.empty()) return Errorf("signed installer publisher is not embedded");
  Result<std::string> signer = steps.service.verify(executable);
  if (!signer) return Errorf("verify signed enrollment executable: %w", signer.error());
  if (*signer != expected) {
    return Errorf("enrollment executable publisher %q is not expected publisher %q", *signer, expected);
  }

  attempt.SetStage(enrollment::kStageInspect);
  Result<std::shared_ptr<persistent::Store>> opened = steps.openStore();
  if (!opened) return opened.error();
  std::shared_ptr<persistent::Store> store = *opened;
  attempt.Store = store;
  attempt.HealthSince = Time::Now();

  std::string name;
  std::string expectedHealthVersion;
  if (Result<persistent::Enrollment> existing = store->Load(); existing) {
    attempt.Repair = true;
    name = existing->state.DisplayName;
    existing->Wipe();
    progress.Report(kRepairUpdate);
    if (Error err = steps.service.repair(executable, store->Root())) {
      return Errorf("repair enrolled Vexil Daemon: %w", err);
    }
  } else if (Is(existing.error(), persistent::ErrNotEnrolled)) {
    if (Error err = steps.service.preflight()) return err;
    progress.Report(kRegisterUpdate);
    Result<persistent::Enrollment> enrolled = steps.consume(bridgeURL, std::string(secretCode.View()));
    secretCode.Clear();
    if (!enrolled) return enrolled.error();
    name = enrolled->state.DisplayName;
    Error saved = store->SaveEnrollment(*enrolled);
    enrolled->Wipe();
    if (saved) return saved;
    progress.Report(kInstallUpdate);
    if (Error err = steps.service.install(executable, store->Root())) {
      return Errorf("install enrolled Vexil Daemon (enrollment preserved for repair): %w", err);
    }
    expectedHealthVersion = hostVersion;
  } else {
    return Errorf("inspect existing Host enrollment: %w", existing.error());
  }
  secretCode.Clear();

  attempt.InstalledVersion = hostVersion;
  progress.Report(kConnectUpdate);
  if (auto failed = steps.waitHealthy(store->Root(), expectedHealthVersion, attempt.HealthSince, steps.healthTimeout)) {
    return failed->AsError();
  }

  attempt.SetStage(enrollment::kStageCleanup);
  if (Error err = steps.scheduleSelfDelete(executable)) return err;

  json::Value line;
  line["ok"] = true;
  line["installer_version"] = hostVersion;
  line["service_ready"] = true;
  line["source_cleanup_scheduled"] = true;
  (void)out.emit(line);
  progress.Report(kCompleteUpdate);
  return name;
}

}  // namespace

DirectEnrollmentSteps DirectEnrollmentSteps::Production() {
  DirectEnrollmentSteps s;
  s.service = ServiceSteps::Production();
  s.openStore = [] {
    return persistent::NewStoreWithGuards(persistent::DefaultRoot(), platform::MachineProtector(),
                                          platform::SecureNode, platform::VerifyNode);
  };
  s.consume = [](const std::string& bridgeURL, std::string code) { return consumeCode(bridgeURL, std::move(code)); };
  s.waitHealthy = [](const std::string& root, const std::string& expected, Time since,
                     std::chrono::milliseconds timeout) {
    return hostsupervisor::WaitHealthy(root, expected, since, timeout);
  };
  // Development builds let tests shorten the wait; a release build never reads it.
  s.healthTimeout = developmentMillis("VEXIL_DEV_ENROLLMENT_HEALTH_TIMEOUT_MS").value_or(kEnrollmentHealthTimeout);
  s.scheduleSelfDelete = [](const std::string& executable) { return lifecycle::ScheduleSelfDelete(executable); };
  return s;
}

Result<std::string> runDirectEnrollmentAt(const std::string& executable, std::string code,
                                          const std::string& bridgeURL, enrollmentui::Reporter& reporter,
                                          lockedEmitter& out, const DirectEnrollmentSteps& steps) {
  enrollment::Attempt attempt = enrollment::NewAttempt(build::HostVersion());
  enrollmentProgress progress(reporter, attempt);
  Result<std::string> name = enroll(executable, std::move(code), bridgeURL, progress, attempt, out, steps);
  if (!name) return attempt.Fail(name.error());
  return name;
}

}  // namespace vexil::app
