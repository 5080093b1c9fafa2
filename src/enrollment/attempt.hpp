#pragma once
// One enrollment attempt, followed stage by stage, and the redacted report a failed attempt
// leaves for a technician: categories, versions, times and local diagnostics only, never raw
// error text, paths, credentials or command output.
//
//   enrollment::Attempt attempt = enrollment::NewAttempt(build::HostVersion());
//   attempt.SetStage("register");
//   ...
//   return attempt.Fail(err);                       // nothing for nothing, else a Failure
//   if (auto failure = enrollment::AsFailure(err)) failure->Report.Stage ...
//
// A Failure is an Error whose text is "Vexil enrollment failed at <stage> (<error code>)" and
// which wraps the cause, so Is() sees through it; the report rides along and AsFailure reads it
// back from anywhere in an error's chain.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "hostsupervisor/diagnostics.hpp"
#include "persistent/store.hpp"

namespace vexil::enrollment {

// Stage names; any other is recorded as "unknown".
inline constexpr std::string_view kStageVerify = "verify";
inline constexpr std::string_view kStageInspect = "inspect";
inline constexpr std::string_view kStageRegister = "register";
inline constexpr std::string_view kStageInstall = "install";
inline constexpr std::string_view kStageConnect = "connect";
inline constexpr std::string_view kStageCleanup = "cleanup";
inline constexpr std::string_view kStageComplete = "complete";

// The "transport" object of the report, keys in this order.
struct TransportObservation {
  std::string Status = "not_inspected";  // "not_inspected", "available", "not_enrolled", "unreadable"
  std::string ActiveTransport = "unknown";
  bool MissingTransportDefaultsLegacy = false;
  std::string MigrationPhase = "unknown";
  bool LegacyMigrationPending = false;
  bool RelayRuntimeBlocked = false;
};

// The technical details of a failed attempt, keys in this order.
struct AttemptReport {
  std::int64_t SchemaVersion = 1;
  std::string Operation;  // "enrollment" or "repair"
  std::string Stage;
  Time StartedAt;
  Time FinishedAt;
  Time HealthRequiredSince;
  std::int64_t DurationMS = 0;
  std::int64_t StageDurationMS = 0;
  std::string ErrorCode;
  std::int64_t HTTPStatus = 0;  // omitted when 0
  std::string BootstrapVersion;
  std::string InstalledSupervisorVersion;
  TransportObservation Transport;
  std::optional<hostsupervisor::EnrollmentDiagnostics> Host;  // omitted without a store
  std::vector<std::string> Recovery;
  std::string EvidenceLimits;
};

struct Attempt {
  Time StartedAt;
  Time StageStartedAt;
  Time HealthSince;
  std::string Stage;
  std::string BootstrapVersion;  // a diagnostic version
  std::string InstalledVersion;  // empty until installation or repair succeeded
  bool Repair = false;
  std::shared_ptr<persistent::Store> Store;  // the opened store, for diagnostics; may be null

  // Records the stage (or "unknown") and restarts the stage's clock.
  void SetStage(std::string_view name);
  // Nothing for nothing; otherwise a Failure wrapping err. Never fails itself.
  Error Fail(const Error& err) const;
};

// All three times now, stage "verify", the version as a diagnostic version.
Attempt NewAttempt(std::string_view bootstrapVersion);

// The Failure a Fail produced: its report and its cause.
struct Failure {
  AttemptReport Report;
  Error Cause;
};
// The first Failure in err's chain, if there is one.
std::optional<Failure> AsFailure(const Error& err);

// The report's "transport" object for an opened store.
TransportObservation inspectTransport(persistent::Store& store);

// The report as the technical details show it: JSON with two-space indentation.
Result<std::string> FormatReport(const AttemptReport& report);

}  // namespace vexil::enrollment

template <>
inline constexpr auto vexil::json::kFields<vexil::enrollment::TransportObservation> = [] {
  using R = vexil::enrollment::TransportObservation;
  using vexil::json::Field;
  return vexil::json::Fields(Field("status", &R::Status), Field("active_transport", &R::ActiveTransport),
                             Field("missing_transport_defaults_legacy", &R::MissingTransportDefaultsLegacy),
                             Field("migration_phase", &R::MigrationPhase),
                             Field("legacy_migration_pending", &R::LegacyMigrationPending),
                             Field("relay_runtime_blocked", &R::RelayRuntimeBlocked));
}();

template <>
inline constexpr auto vexil::json::kFields<vexil::enrollment::AttemptReport> = [] {
  using R = vexil::enrollment::AttemptReport;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(
      Field("schema_version", &R::SchemaVersion), Field("operation", &R::Operation), Field("stage", &R::Stage),
      Field("started_at", &R::StartedAt), Field("finished_at", &R::FinishedAt),
      Field("health_required_since", &R::HealthRequiredSince), Field("duration_ms", &R::DurationMS),
      Field("stage_duration_ms", &R::StageDurationMS), Field("error_code", &R::ErrorCode),
      Field("http_status", &R::HTTPStatus, kOmitEmpty), Field("bootstrap_version", &R::BootstrapVersion),
      Field("installed_supervisor_version", &R::InstalledSupervisorVersion), Field("transport", &R::Transport),
      Field("host", &R::Host, kOmitEmpty), Field("recovery", &R::Recovery),
      Field("evidence_limits", &R::EvidenceLimits));
}();
