#pragma once
// The event pump's durable spool: "events.json" (the queued events and the batch in flight) and
// "queue.lock" in one protected directory, the enrolled worker's Host root + "observability" +
// tenant. Only the pump's run task uses a Spool; the lock on "queue.lock" keeps other processes
// out of the directory for as long as the Spool is open.
//
//   auto spool = Spool::Open(dir);                      // lock, load (or start empty)
//   if (!spool) ...                                     // links, lock held elsewhere, bad file
//   (*spool)->Append(events);                           // invalid or over the limit: dropped
//   std::optional<Batch> batch = (*spool)->NextBatch(Time::Now());
//   Error err = (*spool)->Save();                       // durable; nothing written when unchanged
//   (*spool)->Settle(Delivery::kRetry, Time::Now());    // back off; the same batch id next time
//
// events.json (strict JSON: unknown or duplicate members and trailing data refuse the file):
//   {"events":[Event...],"pending_id":"<uuid or empty>","pending_count":0..50,"attempts":0..9,
//    "retry_at":"<RFC 3339>","dropped":0..1000000,"next_coverage":"<RFC 3339>"}
// The first "pending_count" events form the batch "pending_id" that is in flight; it is resent
// with the same id until the Bridge acknowledges or rejects it, across restarts too.
//
// Every save replaces the file durably (temporary sibling "events.json.tmp", protected, flushed,
// renamed over, directory flushed): a process killed at any point leaves the old or the new
// state, whole. No path component of the directory, the lock or the files may be a symbolic link.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "observability/event.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/protected_node.hpp"

namespace vexil::observability {

inline const Error ErrFollowsLinks = NewSentinel("operational state cannot follow links");
inline const Error ErrQueueInvalid = NewSentinel("operational queue invalid");
inline const Error ErrQueueTooLarge = NewSentinel("operational queue exceeds limit");

inline constexpr std::string_view kStateFileName = "events.json";
inline constexpr std::string_view kLockFileName = "queue.lock";
inline constexpr std::string_view kTempSuffix = ".tmp";

inline constexpr std::size_t kMaxHeldEvents = 2500;    // appended beyond this: dropped
inline constexpr std::size_t kMaxLoadedEvents = 3000;  // a file with more is refused
inline constexpr std::size_t kMaxSpoolBytes = 2 * 1024 * 1024;
inline constexpr std::int64_t kMaxBatchEvents = 50;
inline constexpr std::int64_t kMaxAttempts = 9;
inline constexpr std::int64_t kMaxDropped = 1'000'000;
inline constexpr std::chrono::seconds kMaxRetryDelay{300};
inline constexpr std::chrono::hours kCoverageInterval{1};
inline constexpr std::chrono::hours kMaxEventAge{13 * 24};
inline constexpr std::chrono::minutes kMaxEventAhead{30};

// events.json, members in this order.
struct SpoolState {
  std::vector<Event> events;  // oldest first
  std::string pending_id;     // the batch in flight; empty when none
  std::int64_t pending_count = 0;
  std::int64_t attempts = 0;  // failed deliveries of that batch
  Time retry_at;              // no delivery before this
  std::int64_t dropped = 0;   // lost and not yet reported
  Time next_coverage;         // earliest next loss report

  friend bool operator==(const SpoolState&, const SpoolState&) = default;
};

// The request body of one delivery.
struct Batch {
  std::int64_t schema_version = 1;
  std::string batch_id;
  std::vector<Event> events;
};

// How a delivery ended.
enum class Delivery {
  kAccepted,  // acknowledged in full: the events leave the spool
  kRetry,     // try the same batch again after the back-off
  kRejected,  // refused or undeliverable: the events are dropped and counted
};

// Decodes events.json strictly and checks its rules; every failure is ErrQueueInvalid.
Result<SpoolState> DecodeSpool(std::string_view bytes);

// Fails with ErrFollowsLinks when an existing component of `path` (cleaned), from the path
// itself up to its root, is a symbolic link. Missing components are fine.
Error RefuseLinks(const std::string& path);

class Spool {
 public:
  struct Options {
    // Empty: the platform's guards (platform::DefaultNodeGuards).
    platform::NodeGuards guards;
    // Tests only: told of each step of every save (tests/support/crash_points.hpp).
    platform::WriteStepHook onStep;
  };

  // Creates the directory (owner-only, protected), takes the lock on "queue.lock" and loads
  // "events.json" (an empty state when there is none). A lock held elsewhere fails with an
  // error that Is platform::ErrLockHeld; the lock is released again on every failure.
  static Result<std::unique_ptr<Spool>> Open(const std::string& directory, Options options = {});

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() = default;  // releases the lock

  const SpoolState& State() const { return state_; }
  const std::string& Directory() const { return dir_; }

  // Adds events: an invalid one counts as dropped, one whose id is already held is skipped, one
  // past kMaxHeldEvents counts as dropped.
  void Append(std::vector<Event> events);
  // Adds to "dropped", capped at kMaxDropped.
  void AddDropped(std::int64_t n);
  // When events were lost, there is room and the report is due: appends the "coverage_gap"
  // event with the lost count, resets the count and schedules the next report an hour later.
  // True when it did.
  bool ReportLoss(Time now, std::string_view version);
  // The batch to send now, if any: the pending one again, or a new one of the first (at most 50)
  // events after those outside the age window were dropped.
  std::optional<Batch> NextBatch(Time now);
  // Records how the delivery of the pending batch ended.
  void Settle(Delivery outcome, Time now);
  // Writes the state durably when it changed since it was loaded or last saved. Failures:
  // ErrQueueTooLarge over 2 MiB, ErrFollowsLinks, or "save operational queue: <cause>".
  Error Save();
  // Releases the lock; the Spool must not be used afterwards.
  Error Close() { return lock_.Release(); }

 private:
  Spool(std::string dir, platform::FileLock lock, Options options)
      : dir_(std::move(dir)), lock_(std::move(lock)), options_(std::move(options)) {}
  void dropped(std::int64_t n);

  std::string dir_;
  platform::FileLock lock_;
  Options options_;
  SpoolState state_;
  std::unordered_set<std::string> ids_;  // the ids of state_.events
  std::string saved_;                    // the bytes last loaded or saved
};

}  // namespace vexil::observability

namespace vexil::json {
template <>
inline constexpr auto kFields<observability::SpoolState> = [] {
  using S = observability::SpoolState;
  return Fields(Field("events", &S::events), Field("pending_id", &S::pending_id),
                Field("pending_count", &S::pending_count), Field("attempts", &S::attempts),
                Field("retry_at", &S::retry_at), Field("dropped", &S::dropped),
                Field("next_coverage", &S::next_coverage));
}();
template <>
inline constexpr auto kFields<observability::Batch> = [] {
  using B = observability::Batch;
  return Fields(Field("schema_version", &B::schema_version), Field("batch_id", &B::batch_id),
                Field("events", &B::events));
}();
}  // namespace vexil::json
