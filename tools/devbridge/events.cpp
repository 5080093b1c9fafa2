#include "tools/devbridge/events.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "observability/delivery.hpp"

namespace vexil::devbridge {
namespace {

struct EventFaultBody {
  bool short_count = false;
  int status = 0;
  int count = 1;
};
struct EventsView {
  std::vector<ReceivedEvent> events;
  std::vector<ReceivedBatch> batches;
  std::int64_t repeated = 0;
  std::vector<ReleaseRequest> release_requests;
};
struct Ok {
  bool ok = true;
};

}  // namespace
}  // namespace vexil::devbridge

namespace vexil::json {
using namespace vexil::devbridge;
template <>
inline constexpr auto kFields<EventFaultBody> = Fields(Field("short", &EventFaultBody::short_count),
                                                       Field("status", &EventFaultBody::status),
                                                       Field("count", &EventFaultBody::count));
template <>
inline constexpr auto kFields<ReceivedEvent> =
    Fields(Field("device_id", &ReceivedEvent::device_id), Field("batch_id", &ReceivedEvent::batch_id),
           Field("event", &ReceivedEvent::event));
template <>
inline constexpr auto kFields<ReceivedBatch> = Fields(
    Field("device_id", &ReceivedBatch::device_id), Field("batch_id", &ReceivedBatch::batch_id),
    Field("count", &ReceivedBatch::count), Field("status", &ReceivedBatch::status),
    Field("accepted_count", &ReceivedBatch::accepted_count));
template <>
inline constexpr auto kFields<ReleaseRequest> =
    Fields(Field("path", &ReleaseRequest::path), Field("status", &ReleaseRequest::status),
           Field("corrupted", &ReleaseRequest::corrupted));
template <>
inline constexpr auto kFields<EventsView> =
    Fields(Field("events", &EventsView::events), Field("batches", &EventsView::batches),
           Field("repeated", &EventsView::repeated), Field("release_requests", &EventsView::release_requests));
template <>
inline constexpr auto kFields<Ok> = Fields(Field("ok", &Ok::ok));
}  // namespace vexil::json

namespace vexil::devbridge {
namespace {

constexpr std::size_t kMaxKept = 100000;

}  // namespace

void OperationalEvents::RecordReleaseRequest(ReleaseRequest request) {
  if (release_requests_.size() < kMaxKept) release_requests_.push_back(std::move(request));
}

void OperationalEvents::PushFault(EventFault fault, int count) {
  for (int i = 0; i < std::clamp(count, 1, 100); ++i) faults_.push_back(fault);
}

HttpAnswer OperationalEvents::Receive(const HttpRequest& request) {
  ReceivedBatch record;
  auto finish = [&](HttpAnswer a) {
    record.status = a.status;
    if (batches_.size() < kMaxKept) batches_.push_back(record);
    return a;
  };

  // The device, by its bearer credential.
  const std::string authorization = request.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const EnrolledDevice* device = nullptr;
  if (authorization.starts_with(kBearer)) {
    const std::string_view presented = std::string_view(authorization).substr(kBearer.size());
    device = enrollments_.Authenticate(presented).device;
  }

  observability::Batch batch;
  const Error decodeErr = request.body.size() > observability::kMaxBatchBytes
                              ? Error::New("batch body too large")
                              : json::DecodeStrict(request.body, batch);
  record.batch_id = batch.batch_id;
  record.count = static_cast<std::int64_t>(batch.events.size());

  if (device == nullptr) return finish(HttpAnswer::Failure(401, "unknown device credential"));
  record.device_id = device->device_id;
  std::optional<EventFault> fault;
  if (!faults_.empty()) {
    fault = faults_.front();
    faults_.pop_front();
  }
  if (fault && fault->status != 0) return finish(HttpAnswer::Failure(fault->status, "injected fault"));
  if (decodeErr) return finish(HttpAnswer::Failure(400, "invalid batch: " + decodeErr.Message()));
  if (batch.schema_version != 1 || !observability::ValidUUID(batch.batch_id) || batch.events.empty() ||
      batch.events.size() > 50) {
    return finish(HttpAnswer::Failure(400, "invalid batch"));
  }
  for (const observability::Event& e : batch.events) {
    if (!observability::Valid(e)) return finish(HttpAnswer::Failure(422, "invalid event"));
  }
  for (observability::Event& e : batch.events) {
    if (!ids_.insert(e.EventID).second) {
      ++repeated_;
      continue;
    }
    if (events_.size() < kMaxKept) events_.push_back(ReceivedEvent{device->device_id, batch.batch_id, std::move(e)});
  }
  record.accepted_count = record.count - (fault && fault->short_count ? 1 : 0);
  observability::Acknowledgment ack{1, batch.batch_id, record.accepted_count};
  return finish(JsonAnswer(200, ack));
}

void AddEventRoutes(Routes& bridge, Routes& admin, OperationalEvents& events) {
  bridge.Http("POST", std::string(kEventsPath), [&events](const HttpRequest& r) { return events.Receive(r); });

  admin.Http("POST", std::string(kEventFaultsPath), [&events](const HttpRequest& r) {
    EventFaultBody req;
    if (Error err = json::Decode(r.body, req)) return HttpAnswer::Failure(400, "invalid JSON body: " + err.Message());
    if (req.short_count == (req.status != 0)) {
      return HttpAnswer::Failure(400, "an event fault is either short or a status");
    }
    if (req.status != 0 && (req.status < 400 || req.status > 599)) {
      return HttpAnswer::Failure(400, "status must be an HTTP error status (400..599)");
    }
    events.PushFault(EventFault{req.short_count, req.status}, req.count);
    return JsonAnswer(200, Ok{});
  });

  admin.Http("DELETE", std::string(kEventFaultsPath), [&events](const HttpRequest&) {
    events.ClearFaults();
    return JsonAnswer(200, Ok{});
  });

  admin.Http("GET", std::string(kEventsAdminPath), [&events](const HttpRequest&) {
    return JsonAnswer(200, EventsView{events.Events(), events.Batches(), events.Repeated(), events.ReleaseRequests()});
  });
}

}  // namespace vexil::devbridge
