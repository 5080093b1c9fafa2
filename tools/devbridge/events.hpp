#pragma once
// The development Bridge's operational events endpoint: enrolled devices post batches of events,
// the Bridge acknowledges each batch by its id and count and keeps every event id once, so that
// tests can check that nothing was lost or counted twice. Faults injected through the admin
// interface answer the next batches differently.
//
// Bridge:
//   POST /api/v1/device-operational-events   Authorization: Bearer <device credential>
//        {"schema_version":1,"batch_id","events":[...]}
//        -> 200 {"schema_version":1,"batch_id","accepted_count"} | 400 | 401 | injected status
// Admin:
//   POST   /admin/v1/event-faults  {"short":true | "status":413|5xx|401,..., "count":N}
//          short: the batch is taken in but acknowledged one event short (the device retries it)
//          status: the batch is answered with that status and not taken in
//   DELETE /admin/v1/event-faults
//   GET    /admin/v1/events        {"events":[{"device_id","batch_id","event"}],
//                                   "batches":[{"device_id","batch_id","count","status","accepted_count"}],
//                                   "repeated":N,   (events received again after their first time)
//                                   "release_requests":[{"path","status","corrupted"}]}
//                                   (every request for a release file, see releases.hpp)
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "observability/event.hpp"
#include "tools/devbridge/enrollment.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kEventsPath = "/api/v1/device-operational-events";
inline constexpr std::string_view kEventFaultsPath = "/admin/v1/event-faults";
inline constexpr std::string_view kEventsAdminPath = "/admin/v1/events";

struct ReceivedEvent {
  std::string device_id;
  std::string batch_id;
  observability::Event event;
};

struct ReceivedBatch {
  std::string device_id;  // empty: no device was recognised
  std::string batch_id;
  std::int64_t count = 0;
  int status = 0;
  std::int64_t accepted_count = 0;
};

// One request for a release file (releases.hpp), in arrival order.
struct ReleaseRequest {
  std::string path;
  int status = 0;
  bool corrupted = false;  // served with a byte flipped
};

struct EventFault {
  bool short_count = false;  // acknowledge one event less than sent
  int status = 0;            // answer this status instead
};

class OperationalEvents {
 public:
  explicit OperationalEvents(const Enrollments& enrollments) : enrollments_(enrollments) {}

  HttpAnswer Receive(const HttpRequest& request);
  void PushFault(EventFault fault, int count);
  void ClearFaults() { faults_.clear(); }

  const std::vector<ReceivedEvent>& Events() const { return events_; }
  const std::vector<ReceivedBatch>& Batches() const { return batches_; }
  std::int64_t Repeated() const { return repeated_; }

  void RecordReleaseRequest(ReleaseRequest request);
  const std::vector<ReleaseRequest>& ReleaseRequests() const { return release_requests_; }

 private:
  const Enrollments& enrollments_;
  std::deque<EventFault> faults_;
  std::vector<ReceivedEvent> events_;
  std::set<std::string> ids_;
  std::vector<ReceivedBatch> batches_;
  std::int64_t repeated_ = 0;
  std::vector<ReleaseRequest> release_requests_;
};

void AddEventRoutes(Routes& bridge, Routes& admin, OperationalEvents& events);

}  // namespace vexil::devbridge
