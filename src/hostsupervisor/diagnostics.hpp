#pragma once
// The two small files the supervisor leaves in the Host root for other processes: health.json
// (the version the Bridge last acknowledged) and startup-diagnostics.json (the newest 32 start,
// update and failure events), and the read-only inspections of both that enrollment uses.
//
//   DiagnosticJournal journal(root, "0.16.3");           // carries over the previous events
//   journal.record("worker_start", version, err, 0, started);   // write errors are ignorable
//   writeHealth(root, "0.16.3");
//   HealthObservation h = InspectHealth(root, "0.16.3", since);   // never fails: a status
//   if (auto failed = WaitHealthy(root, "0.16.3", since, 120s)) return failed->AsError();
//   if (auto wait = AsHealthWaitError(err)) wait->observation ...  // read back from a chain
//
// No report contains free error text: only the stages and codes of failure.hpp, canonical
// versions and times. Both files are replaced by renaming a written ".new" sibling over them, so
// readers in other processes see the old or the new whole file.
//
// Journal: the events of the previous runs are carried over when the file reads as valid; every
// event is sanitised on the way in (stage, code and exit code through safeFailure, the version
// through DiagnosticVersion, a negative duration as 0, an attempt outside 1..4 as 0) and the
// newest 32 are kept. A write checks the root with VerifyNode; a staging node left by an
// interrupted write must be a regular file ("diagnostics staging node is not a regular file")
// that passes VerifyNode, and is deleted; the new text goes to a fresh ".new" (owner read/write),
// is flushed, secured and renamed over startup-diagnostics.json. Write failures are returned for
// the caller to ignore: a broken journal never stops the service.
//
// Reading either file: missing → "missing"; another open or read error → "unreadable"; 65537
// bytes or more, or JSON that does not decode into the record → "invalid"; else "available".
// Inspections never fail: every problem is a status.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "hostsupervisor/worker_protocol.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"

namespace vexil::hostsupervisor {

inline constexpr std::string_view kHealthFile = "health.json";
inline constexpr std::string_view kDiagnosticsFile = "startup-diagnostics.json";
inline constexpr std::size_t kMaxDiagnosticEvents = 32;
// A diagnostic file this long or longer is "invalid".
inline constexpr std::size_t kMaxDiagnosticFileBytes = 65537;
// At most this many rejected versions are listed in EnrollmentDiagnostics.
inline constexpr std::size_t kMaxRejectedVersions = 8;

// startup-diagnostics.json's events, keys in this order: "at", "duration_ms", "worker_version",
// "attempt" (omitted when 0), then the failure category's "stage", "code", "exit_code" (omitted
// when absent) in the same object.
struct DiagnosticEvent {
  Time At;
  std::int64_t DurationMS = 0;
  std::string WorkerVersion;
  std::int64_t Attempt = 0;
  std::string Stage;
  std::string Code;
  std::optional<std::int64_t> ExitCode;

  FailureMetadata Failure() const { return {Stage, Code, ExitCode}; }
  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

struct LocalDiagnostics {
  std::int64_t Version = 1;
  Time StartedAt;
  std::string SupervisorVersion;
  std::vector<DiagnosticEvent> Events;

  friend bool operator==(const LocalDiagnostics&, const LocalDiagnostics&) = default;
};

// health.json: keys "version" (always 1), "host_version", "acknowledged_at".
struct HealthMarker {
  std::int64_t Version = 1;
  std::string HostVersion;
  Time AcknowledgedAt;
};

// "fresh", "stale", "missing", "unreadable", "version_mismatch" or "invalid".
struct HealthObservation {
  std::string Status;
  std::string HostVersion;
  std::optional<Time> AcknowledgedAt;  // omitted when absent

  friend bool operator==(const HealthObservation&, const HealthObservation&) = default;
};

// The observation with an allowed status (else "invalid") and a diagnostic version.
HealthObservation Redacted(const HealthObservation& observation);

// Carries the last observation of a failed wait. The error reads "Vexil Host could not read the
// Bridge health acknowledgement marker" for an "unreadable" marker and ErrHealthWait's text
// otherwise; Is(error, ErrHealthWait) holds for both.
inline const Error ErrHealthWait = NewSentinel("Vexil Host did not receive a Bridge health acknowledgement before timeout");
inline constexpr std::string_view kHealthUnreadableText = "Vexil Host could not read the Bridge health acknowledgement marker";
struct HealthWaitError {
  HealthObservation observation;
  Error error;

  // As an Error: the wait's text, wrapping `error` (so Is(err, ErrHealthWait) holds) and carrying
  // the observation, which AsHealthWaitError reads back from anywhere in a chain.
  Error AsError() const;
};
// The first HealthWaitError in err's chain (the outermost, then depth first), if there is one.
std::optional<HealthWaitError> AsHealthWaitError(const Error& err);

// What the enrollment failure report embeds under "host", keys in this order.
struct EnrollmentDiagnostics {
  HealthObservation Health;
  std::string ActivationStatus;        // a read status of active.json
  std::string SelectedWorkerVersion;   // "unknown" without a valid activation state
  std::string SelectedVersionSource;   // see selectedVersion
  bool PendingActivation = false;
  std::int64_t RejectedReleaseCount = 0;
  bool BootstrapRejected = false;
  std::vector<std::string> RejectedVersions;  // the first 8, as diagnostic versions; omitted when empty
  std::string LocalDiagnosticsStatus;  // a read status; "historical" or "current_attempt" when available
  std::optional<LocalDiagnostics> Local;  // "local_diagnostics", omitted when absent
};

// Where a selected worker's version came from: "installed_bootstrap_bytes",
// "activation_version_directory" or "unknown".
std::pair<std::string, std::string> selectedVersion(const std::string& root, const std::string& executable,
                                                    std::string_view fallback);

class DiagnosticJournal {
 public:
  // Reads the existing journal and keeps its events when it is valid; writes nothing yet.
  DiagnosticJournal(std::string root, std::string_view supervisorVersion,
                    platform::NodeGuards guards = platform::DefaultNodeGuards());

  // Appends an event for `stage` with the failure category of `err` ("ok" without error) and
  // writes the file; the write's error is returned (callers may ignore it).
  Error record(std::string_view stage, std::string_view version, const Error& err, std::int64_t attempt,
               std::chrono::steady_clock::time_point start);
  Error workerFailure(std::string_view version, std::string_view stage, std::string_view code,
                      std::optional<std::int64_t> exitCode, std::chrono::steady_clock::time_point start);

  LocalDiagnostics Snapshot() const;

  // Told of each durable step of a write (tests stop a writer there).
  void SetWriteStepHook(platform::WriteStepHook hook);

 private:
  Error append(DiagnosticEvent event);
  Error write();

  mutable std::mutex mu_;
  std::string root_;
  platform::NodeGuards guards_;
  platform::WriteStepHook stepHook_;
  LocalDiagnostics diagnostics_;
};

Error writeHealth(const std::string& root, std::string_view hostVersion);
HealthObservation InspectHealth(const std::string& root, std::string_view expectedVersion, Time since);
// Empty when the marker turned fresh in time.
std::optional<HealthWaitError> WaitHealthy(const std::string& root, std::string_view expectedVersion, Time since,
                                           std::chrono::milliseconds timeout);
// The record and its status: "available", "missing", "unreadable" or "invalid".
std::pair<LocalDiagnostics, std::string> ReadLocalDiagnostics(const std::string& root);
// Never fails: health, activation record and journal as statuses.
EnrollmentDiagnostics InspectEnrollment(const std::string& root, std::string_view bootstrapVersion,
                                        std::string_view installedVersion, std::string_view expectedHealthVersion,
                                        Time since);

}  // namespace vexil::hostsupervisor

template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::DiagnosticEvent> = [] {
  using R = vexil::hostsupervisor::DiagnosticEvent;
  return Fields(Field("at", &R::At), Field("duration_ms", &R::DurationMS), Field("worker_version", &R::WorkerVersion),
                Field("attempt", &R::Attempt, kOmitEmpty), Field("stage", &R::Stage), Field("code", &R::Code),
                Field("exit_code", &R::ExitCode, kOmitEmpty));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::LocalDiagnostics> = [] {
  using R = vexil::hostsupervisor::LocalDiagnostics;
  return Fields(Field("version", &R::Version), Field("started_at", &R::StartedAt),
                Field("supervisor_version", &R::SupervisorVersion), Field("events", &R::Events));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::HealthMarker> = [] {
  using R = vexil::hostsupervisor::HealthMarker;
  return Fields(Field("version", &R::Version), Field("host_version", &R::HostVersion),
                Field("acknowledged_at", &R::AcknowledgedAt));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::HealthObservation> = [] {
  using R = vexil::hostsupervisor::HealthObservation;
  return Fields(Field("status", &R::Status), Field("host_version", &R::HostVersion),
                Field("acknowledged_at", &R::AcknowledgedAt, kOmitEmpty));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::EnrollmentDiagnostics> = [] {
  using R = vexil::hostsupervisor::EnrollmentDiagnostics;
  return Fields(Field("health", &R::Health), Field("activation_status", &R::ActivationStatus),
                Field("selected_worker_version", &R::SelectedWorkerVersion),
                Field("selected_version_source", &R::SelectedVersionSource),
                Field("pending_activation", &R::PendingActivation),
                Field("rejected_release_count", &R::RejectedReleaseCount),
                Field("bootstrap_rejected", &R::BootstrapRejected),
                Field("rejected_versions", &R::RejectedVersions, kOmitEmpty),
                Field("local_diagnostics_status", &R::LocalDiagnosticsStatus),
                Field("local_diagnostics", &R::Local, kOmitEmpty));
}();
