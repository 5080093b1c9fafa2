#pragma once
// The two small files the supervisor leaves in the Host root for other processes: health.json
// (the version the Bridge last acknowledged) and startup-diagnostics.json (the newest 32 start,
// update and failure events), and the read-only inspections of both that enrollment uses.
//
//   DiagnosticJournal journal(root, "0.16.3");           // carries over the previous events
//   journal.record("worker_start", version, err, 0, started);   // write errors are ignorable
//   writeHealth(root, "0.16.3");
//   HealthObservation h = InspectHealth(root, "0.16.3", since);   // never fails: a status
//   Error e = WaitHealthy(root, "0.16.3", since, 120s);           // a HealthWaitError or nothing
//
// No report contains free error text: only the stages and codes of failure.hpp, canonical
// versions and times. Both files are replaced by renaming a written ".new" sibling over them.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "hostsupervisor/worker_protocol.hpp"

namespace vexil::hostsupervisor {

inline constexpr std::string_view kHealthFile = "health.json";
inline constexpr std::string_view kDiagnosticsFile = "startup-diagnostics.json";
inline constexpr std::size_t kMaxDiagnosticEvents = 32;

// startup-diagnostics.json's events, keys in this order: "at", "duration_ms", "worker_version",
// "attempt" (omitted when 0), "stage", "code", "exit_code" (omitted when absent).
struct DiagnosticEvent {
  Time At;
  std::int64_t DurationMS = 0;
  std::string WorkerVersion;
  std::int64_t Attempt = 0;
  FailureMetadata Failure;
};

struct LocalDiagnostics {
  std::int64_t Version = 1;
  Time StartedAt;
  std::string SupervisorVersion;
  std::vector<DiagnosticEvent> Events;
};

// "fresh", "stale", "missing", "unreadable", "version_mismatch" or "invalid".
struct HealthObservation {
  std::string Status;
  std::string HostVersion;
  std::optional<Time> AcknowledgedAt;
};

// The observation with an allowed status (else "invalid") and a diagnostic version.
HealthObservation Redacted(const HealthObservation& observation);

// Carries the last observation of a failed wait.
inline const Error ErrHealthWait = NewSentinel("Vexil Host did not receive a Bridge health acknowledgement before timeout");
struct HealthWaitError {
  HealthObservation observation;
  Error error;  // the text of the observation's status; Is(error, ErrHealthWait) holds
};

// Where a selected worker's version came from: "installed_bootstrap_bytes",
// "activation_version_directory" or "unknown".
std::pair<std::string, std::string> selectedVersion(const std::string& root, const std::string& executable,
                                                    std::string_view fallback);

class DiagnosticJournal {
 public:
  // Reads the existing journal and keeps its events when it is valid; writes nothing yet.
  DiagnosticJournal(std::string root, std::string_view supervisorVersion);

  // Appends an event for `stage` with the failure category of `err` ("ok" without error) and
  // writes the file; the write's error is returned (callers may ignore it).
  Error record(std::string_view stage, std::string_view version, const Error& err, std::int64_t attempt,
               std::chrono::steady_clock::time_point start);
  Error workerFailure(std::string_view version, std::string_view stage, std::string_view code,
                      std::optional<std::int64_t> exitCode, std::chrono::steady_clock::time_point start);

  LocalDiagnostics Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string root_;
  LocalDiagnostics diagnostics_;
};

Error writeHealth(const std::string& root, std::string_view hostVersion);
HealthObservation InspectHealth(const std::string& root, std::string_view expectedVersion, Time since);
// Empty when the marker turned fresh in time.
std::optional<HealthWaitError> WaitHealthy(const std::string& root, std::string_view expectedVersion, Time since,
                                           std::chrono::milliseconds timeout);
// The record and its status: "available", "missing", "unreadable" or "invalid".
std::pair<LocalDiagnostics, std::string> ReadLocalDiagnostics(const std::string& root);

}  // namespace vexil::hostsupervisor
