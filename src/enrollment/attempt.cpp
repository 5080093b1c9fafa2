#include "enrollment/attempt.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "enrollment/consume.hpp"
#include "hostsupervisor/failure.hpp"

namespace vexil::enrollment {

namespace {

constexpr std::array<std::string_view, 7> kStages = {kStageVerify,  kStageInspect, kStageRegister, kStageInstall,
                                                     kStageConnect, kStageCleanup, kStageComplete};
constexpr std::string_view kUnknown = "unknown";

constexpr std::string_view kHealthNotConfirmed = "health_not_confirmed";
constexpr std::string_view kBridgeHTTPFailure = "bridge_http_failure";

constexpr std::array<std::string_view, 6> kMigrationPhases = {"staged",          "candidate",      "ssh-verified",
                                                              "restart-verified", "relay-verified", "rolled-back"};

constexpr std::string_view kRepairAdvice =
    "Repair replaces the bootstrap/supervisor bytes but preserves the selected signed worker and rejected releases. "
    "A version split is possible and is not fixed by rebooting or repeated enrollment.";
constexpr std::string_view kRelayBlockedAdvice =
    "Ask a technician to complete the supported, verified relay migration using a migration-capable release before "
    "a relay-only upgrade. Preserve the enrolled identity, keys and transport history; do not edit transport state "
    "to bypass migration.";
constexpr std::string_view kQuarantineAdvice =
    "This bootstrap version is in release quarantine. Retain quarantine; use a newer corrected signed release or the "
    "supported, explicitly authorized whole-bundle recovery procedure after resolving migration prerequisites.";
constexpr std::string_view kGeneralAdvice =
    "Use the recorded startup/update stage and error category to check the Vexil service, protected state "
    "permissions and outbound HTTPS connectivity. Missing or historical diagnostics are not evidence of a captured "
    "current worker error. Keep this report for the technician; do not delete enrollment state or collect raw "
    "command output.";
constexpr std::string_view kEvidenceLimits =
    "Versions are labeled observations, not PE resources or executed probes. Bridge online presence is not fresh "
    "native health. Local events may predate this attempt; compare their timestamps. Recording is best-effort: a "
    "current-attempt event does not prove all later failures were saved. Rejected release metadata does not retain "
    "the historical failure reason. No raw error text, paths, credentials or command output is collected.";

// A Failure as an Error: the marker, the report as compact JSON and the cause are its three
// causes; the text names the stage and the error code only.
const Error kFailureMarker = NewSentinel("enrollment attempt failure");

std::string normalisedStage(std::string_view name) {
  return std::find(kStages.begin(), kStages.end(), name) != kStages.end() ? std::string(name)
                                                                          : std::string(kUnknown);
}

// Whole milliseconds from `from` to `to`; a clock that stepped backwards gives 0.
std::int64_t millisecondsBetween(Time from, Time to) {
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from)).count(), 0);
}

}  // namespace

Attempt NewAttempt(std::string_view bootstrapVersion) {
  const Time now = Time::Now();
  Attempt attempt;
  attempt.StartedAt = now;
  attempt.StageStartedAt = now;
  attempt.HealthSince = now;
  attempt.Stage = kStageVerify;
  attempt.BootstrapVersion = hostsupervisor::DiagnosticVersion(bootstrapVersion);
  return attempt;
}

void Attempt::SetStage(std::string_view name) {
  Stage = normalisedStage(name);
  StageStartedAt = Time::Now();
}

Error Attempt::Fail(const Error& err) const {
  if (!err) return {};
  const Time now = Time::Now();

  AttemptReport report;
  report.Operation = Repair ? "repair" : "enrollment";
  report.Stage = normalisedStage(Stage);
  report.StartedAt = StartedAt;
  report.FinishedAt = now;
  report.HealthRequiredSince = HealthSince;
  report.DurationMS = millisecondsBetween(StartedAt, now);
  report.StageDurationMS = millisecondsBetween(StageStartedAt, now);
  report.BootstrapVersion = hostsupervisor::DiagnosticVersion(BootstrapVersion);
  report.InstalledSupervisorVersion = hostsupervisor::DiagnosticVersion(InstalledVersion);

  report.ErrorCode = hostsupervisor::FailureFor(err).Code;
  const std::optional<hostsupervisor::HealthWaitError> healthWait = hostsupervisor::AsHealthWaitError(err);
  if (healthWait) report.ErrorCode = kHealthNotConfirmed;
  if (std::optional<int> status = ConsumeStatus(err); status && *status >= 100 && *status <= 599) {
    report.HTTPStatus = *status;
    report.ErrorCode = kBridgeHTTPFailure;
  }

  if (Store) {
    report.Host = hostsupervisor::InspectEnrollment(Store->Root(), report.BootstrapVersion, InstalledVersion,
                                                    Repair ? std::string_view() : std::string_view(BootstrapVersion),
                                                    HealthSince);
    if (healthWait) report.Host->Health = hostsupervisor::Redacted(healthWait->observation);
    report.Transport = inspectTransport(*Store);
  }

  if (Repair) report.Recovery.emplace_back(kRepairAdvice);
  if (report.Transport.RelayRuntimeBlocked) report.Recovery.emplace_back(kRelayBlockedAdvice);
  if (report.Host && report.Host->BootstrapRejected) report.Recovery.emplace_back(kQuarantineAdvice);
  report.Recovery.emplace_back(kGeneralAdvice);
  report.EvidenceLimits = kEvidenceLimits;

  Result<std::string> encoded = json::Encode(report);
  return Error::Wrap("Vexil enrollment failed at " + report.Stage + " (" + report.ErrorCode + ")",
                     {kFailureMarker, Error::New(encoded ? std::move(*encoded) : std::string()), err});
}

std::optional<Failure> AsFailure(const Error& err) {
  if (!err) return std::nullopt;
  const auto& causes = err.Causes();
  if (causes.size() == 3 && SameError(causes[0], kFailureMarker)) {
    Failure failure{.Report = {}, .Cause = causes[2]};
    // A report that could not be written reads back as the template: the stage and code survive
    // in the text, the rest as "unknown".
    if (causes[1].Message().empty() || json::Decode(causes[1].Message(), failure.Report)) {
      failure.Report = AttemptReport{};
      failure.Report.Stage = kUnknown;
      failure.Report.ErrorCode = hostsupervisor::kDefaultCode;
      failure.Report.BootstrapVersion = kUnknown;
      failure.Report.InstalledSupervisorVersion = kUnknown;
      failure.Report.Operation = "enrollment";
      failure.Report.Recovery.emplace_back(kGeneralAdvice);
      failure.Report.EvidenceLimits = kEvidenceLimits;
    }
    return failure;
  }
  for (const Error& cause : causes) {
    if (auto found = AsFailure(cause)) return found;
  }
  return std::nullopt;
}

TransportObservation inspectTransport(persistent::Store& store) {
  TransportObservation t;
  Result<persistent::Enrollment> e = store.Load();
  if (!e) {
    t.Status = Is(e.error(), persistent::ErrNotEnrolled) ? "not_enrolled" : "unreadable";
    return t;
  }
  t.Status = "available";
  const persistent::State& s = e->state;
  if (s.ActiveTransport.empty()) {
    t.ActiveTransport = persistent::kTransportTailscale;
  } else if (s.ActiveTransport == persistent::kTransportRelay || s.ActiveTransport == persistent::kTransportTailscale) {
    t.ActiveTransport = s.ActiveTransport;
  }
  t.MissingTransportDefaultsLegacy = s.ActiveTransport.empty();
  if (s.TransportMigrationPhase.empty()) {
    t.MigrationPhase = "none";
  } else if (std::find(kMigrationPhases.begin(), kMigrationPhases.end(), s.TransportMigrationPhase) !=
             kMigrationPhases.end()) {
    t.MigrationPhase = s.TransportMigrationPhase;
  }
  t.LegacyMigrationPending = !e->secrets.TailnetMigrationPhase.empty();
  t.RelayRuntimeBlocked = static_cast<bool>(e->RequireRelayRuntime());
  e->Wipe();
  return t;
}

Result<std::string> FormatReport(const AttemptReport& report) { return json::EncodeIndent(report, "", "  "); }

}  // namespace vexil::enrollment
