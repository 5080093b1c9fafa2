#pragma once
// Operational events: small closed-vocabulary records of what the enrolled Host does (lifecycle,
// technician commands, file transfers, channel state, migrations, updates), sent to the Bridge by
// the event pump (pump.hpp). No free text and no technician content ever goes into one.
//
//   std::string corr = observability::Correlation("");            // a fresh operation id
//   observability::Observe(recorder, version, "exec", "started", {}, "ok", corr);
//   ...
//   observability::Observe(recorder, version, "exec", "succeeded", elapsed, "ok", corr);
//
//   Event e = observability::New(version, "telemetry", "dropped", "coverage_gap", {}, "");
//   e.Count = 17;
//   if (!observability::Valid(e)) ...                               // counted as dropped
//
// An event as JSON (members in this order; "duration_ms" and "count" omitted when 0):
//   {"event_id":"<uuid>","occurred_at":"<RFC 3339 UTC>","component":"daemon","version":"1.2.3",
//    "platform":"linux","operation":"exec","outcome":"started","severity":"info","code":"ok",
//    "correlation_id":"<32 lowercase hex>","duration_ms":1200,"count":3}
//
// The platform is "windows" on the Windows build and "linux" on the Linux build.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"

namespace vexil::observability {

inline constexpr std::string_view kComponent = "daemon";
inline constexpr std::int64_t kMaxDurationMs = 86'400'000;
inline constexpr std::int64_t kMaxCount = 1'000'000;
inline constexpr std::string_view kFallbackVersion = "0.0.0";

struct Event {
  std::string EventID;     // UUID text, either case, not all zeros
  Time OccurredAt;         // non-zero
  std::string Component;   // "daemon"
  std::string Version;     // ^[0-9]{1,8}(\.[0-9]{1,8}){1,3}$, at most 32 characters
  std::string Platform;    // "windows", "linux" or "unknown"
  std::string Operation;   // one of kOperations
  std::string Outcome;     // one of kOutcomes
  std::string Severity;    // "info", "warning" or "error"
  std::string Code;        // one of kCodes
  std::string CorrelationID;  // 32 lowercase hex digits, not all zeros
  std::int64_t DurationMs = 0;  // 0..86,400,000; omitted when 0
  std::int64_t Count = 0;       // 0..1,000,000; omitted when 0

  friend bool operator==(const Event&, const Event&) = default;
};

inline constexpr std::string_view kOperations[] = {
    "lifecycle", "request", "login",      "logout",    "inventory",     "connect",        "disconnect",
    "exec",      "upload",  "download",   "diagnostics", "enrollment",  "rescue",         "update",
    "migration", "authorization", "device_channel", "relay", "configuration", "telemetry"};
inline constexpr std::string_view kOutcomes[] = {"started", "succeeded", "failed", "retrying", "recovered", "dropped"};
inline constexpr std::string_view kSeverities[] = {"info", "warning", "error"};
inline constexpr std::string_view kPlatforms[] = {"windows", "linux", "unknown"};
inline constexpr std::string_view kCodes[] = {
    "ok",           "operation_failed", "cancelled",       "invalid_input",          "access_denied",
    "authentication_required", "network_unavailable", "timeout", "io_failed",        "protocol_invalid",
    "dependency_unavailable",  "credential_rejected", "queue_full", "storage_unavailable", "rate_limited",
    "daily_limit",  "expired",          "clock_skew",      "ingest_rejected",        "delivery_failed",
    "coverage_gap", "fallback",         "retry",           "unsupported"};

// This build's event platform: "windows" or "linux".
std::string_view ThisPlatform();

// A random version-4 UUID in lower case.
std::string ID();
// `text` when it is 32 lowercase hexadecimal digits and not all zeros; otherwise a fresh
// identifier of that form.
std::string Correlation(std::string_view text);

// A new event of this Host: fresh id, now, "daemon", this platform; `version` when valid, else
// "0.0.0"; severity from the outcome ("failed" → "error", "retrying" and "dropped" → "warning",
// else "info"); duration in whole milliseconds clamped to 0..86,400,000. Nothing is checked
// against the vocabularies here: Valid does that where the event is taken in.
Event New(std::string_view version, std::string_view operation, std::string_view outcome, std::string_view code,
          std::chrono::nanoseconds duration, std::string_view correlation);

// Whether every rule of the record holds.
bool Valid(const Event& event);
// Whether `text` is a UUID text (8-4-4-4-12 hexadecimal digits of either case) and not all zeros.
bool ValidUUID(std::string_view text);
// Whether `text` is a version the events carry (^[0-9]{1,8}(\.[0-9]{1,8}){1,3}$, at most 32).
bool ValidVersion(std::string_view text);

// Takes events in. Emit never blocks and may be called from any thread.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void Emit(Event event) = 0;
};

// Emits New(...) to the recorder; does nothing without one.
void Observe(Recorder* recorder, std::string_view version, std::string_view operation, std::string_view outcome,
             std::chrono::nanoseconds duration, std::string_view code, std::string_view correlation);

}  // namespace vexil::observability

namespace vexil::json {
template <>
inline constexpr auto kFields<observability::Event> = [] {
  using E = observability::Event;
  return Fields(Field("event_id", &E::EventID), Field("occurred_at", &E::OccurredAt),
                Field("component", &E::Component), Field("version", &E::Version), Field("platform", &E::Platform),
                Field("operation", &E::Operation), Field("outcome", &E::Outcome), Field("severity", &E::Severity),
                Field("code", &E::Code), Field("correlation_id", &E::CorrelationID),
                Field("duration_ms", &E::DurationMs, kOmitEmpty), Field("count", &E::Count, kOmitEmpty));
}();
}  // namespace vexil::json
