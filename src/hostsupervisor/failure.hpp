#pragma once
// Failure categories and diagnostic versions: what the supervisor reports about a failure or a
// version, restricted to a fixed vocabulary so that no raw error text ever leaves the process.
//
//   FailureMetadata f = FailureFor(err);          // {"state_load", "not_enrolled", no exit code}
//   FailureMetadata g = safeFailure("x", "y", 5);  // {"worker", "operation_failed", 5}
//   std::string v = DiagnosticVersion("00.1.2");   // "unknown"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "hostsupervisor/worker_protocol.hpp"

namespace vexil::hostsupervisor {

inline constexpr std::string_view kDefaultStage = "worker";
inline constexpr std::string_view kDefaultCode = "operation_failed";

inline constexpr std::array<std::string_view, 21> kFailureStages = {
    "worker",          "state_load",      "transport_check", "transport_prepare", "bridge_prepare",
    "maintenance_prepare", "supervisor",  "activation",      "worker_start",      "worker_exit",
    "worker_output",   "update",          "health_marker",   "update_policy",     "update_download",
    "update_verify",   "update_stage",    "update_activate", "update_health",     "update_commit",
    "update_rollback",
};

inline constexpr std::array<std::string_view, 13> kFailureCodes = {
    "operation_failed", "ok",      "legacy_transport_retired", "not_enrolled",   "release_rejected",
    "permission_denied", "file_missing", "timeout",            "cancelled",      "worker_failed",
    "unexpected_exit",  "output_read_failed", "version_mismatch",
};

// Exit codes outside this range are dropped from a category.
inline constexpr std::int64_t kMinExitCode = -1;
inline constexpr std::int64_t kMaxExitCode = 4294967295;

// A process that ended with a status other than 0; as an Error: "exit status <code>".
struct ProcessExit {
  std::int64_t Code = -1;  // -1 when unknown

  Error Err() const;
};

// The outermost ProcessExit in err's chain, if there is one.
std::optional<ProcessExit> AsProcessExit(const Error& err);

// Versions longer than this are never reported.
inline constexpr std::size_t kMaxDiagnosticVersion = 32;

// The category of err: the stage of a start-up failure in its chain, or of an update error
// (hostupdate::ApplyError) which takes precedence (else "worker"); the code of the first known
// cause (else "operation_failed"); the exit code of a ProcessExit in the chain; restricted by
// safeFailure.
FailureMetadata FailureFor(const Error& err);

// A stage outside kFailureStages becomes "worker", a code outside kFailureCodes
// "operation_failed"; an exit code outside kMinExitCode..kMaxExitCode is dropped.
FailureMetadata safeFailure(std::string_view stage, std::string_view code, std::optional<std::int64_t> exitCode);

struct Version {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
};

// A canonical "major.minor.patch": exactly two dots, three decimal numbers that print back as the
// same text (no leading zeros, signs or trailing characters).
Result<Version> parseVersion(std::string_view text);

// text when it has at most 32 characters and is a canonical version with no negative part;
// otherwise "unknown".
std::string DiagnosticVersion(std::string_view text);

}  // namespace vexil::hostsupervisor
