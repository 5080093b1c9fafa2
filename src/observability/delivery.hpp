#pragma once
// Delivery of one batch to the Bridge's operational events endpoint.
//
//   POST <Bridge URL path without trailing "/">/api/v1/device-operational-events
//   Authorization: Bearer <device credential>        Content-Type: application/json
//   {"schema_version":1,"batch_id":"<uuid>","events":[...]}           at most 65,536 bytes
//   200 {"schema_version":1,"batch_id":"<uuid>","accepted_count":N}  at most 1,024 bytes, strict
//
//   Delivery d = co_await SendBatch(ctx, client, bridgeURL, credential, batch);
//
// Accepted only when the acknowledgment names the batch and counts all of its events; 400, 413
// and 422 reject the batch (its events are dropped and counted); anything else, a transport
// failure or the 5-second time-out means "try the same batch again later". Redirects are never
// followed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "net/http.hpp"
#include "observability/spool.hpp"

namespace vexil::observability {

inline constexpr std::string_view kEventsPath = "/api/v1/device-operational-events";
inline constexpr std::size_t kMaxBatchBytes = 65536;
inline constexpr std::size_t kMaxAckBytes = 1024;
inline constexpr std::chrono::seconds kRequestTimeout{5};

// The acknowledgment, decoded strictly.
struct Acknowledgment {
  std::int64_t schema_version = 0;
  std::string batch_id;
  std::int64_t accepted_count = 0;
};

// Whether `body` (a 200 answer's body) acknowledges the whole batch.
bool Acknowledges(std::string_view body, std::string_view batchID, std::size_t count);

// The events endpoint under `bridgeURL`, or empty when the URL is not an https URL with a host
// and without user information, query or fragment.
std::string EventsURL(std::string_view bridgeURL);

// Sends one batch with `client` (no redirects followed; bounded by kRequestTimeout).
boost::asio::awaitable<Delivery> SendBatch(Context ctx, const net::HttpClient& client, std::string bridgeURL,
                                           std::string credential, const Batch& batch);

}  // namespace vexil::observability

namespace vexil::json {
template <>
inline constexpr auto kFields<observability::Acknowledgment> = [] {
  using A = observability::Acknowledgment;
  return Fields(Field("schema_version", &A::schema_version), Field("batch_id", &A::batch_id),
                Field("accepted_count", &A::accepted_count));
}();
}  // namespace vexil::json
