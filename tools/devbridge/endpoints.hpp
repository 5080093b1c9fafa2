#pragma once
// The development Bridge's endpoints: what clients of the product reach over HTTPS/WSS, and the
// admin interface (plain HTTP on loopback) that tests and people use to drive it.
//
// Bridge:
//   POST /api/v1/rescue-bootstraps/redeem        {"code","platform"} -> 200 {"capsule",...} | 410
//   WS   /api/v1/relay/host | /api/v1/relay/technician   (X-Vexil-Relay-Connection, -Ticket,
//        host role also "Authorization: Bearer <host credential>")
// Admin (JSON in and out):
//   GET    /admin/v1/health
//   POST   /admin/v1/bootstrap-codes   {"technician_key", "expires_at"|"expires_in_seconds", "code"}
//   GET    /admin/v1/sessions
//   POST   /admin/v1/sessions/end      {"session_id"}
//   POST   /admin/v1/relay-tickets     {"session_id", "expired", "ttl_seconds"}
//   POST   /admin/v1/faults            {"endpoint": "redeem"|"relay"|"tls", "count", "status",
//                                        "location", "delay_ms", "oversized", "blank_capsule",
//                                        "tampered_capsule"}
//   DELETE /admin/v1/faults
//   GET    /admin/v1/redemptions
#include <functional>

#include "base/time.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/relay_hub.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kRedeemPath = "/api/v1/rescue-bootstraps/redeem";
inline constexpr std::string_view kRelayPathPrefix = "/api/v1/relay/";
inline constexpr std::string_view kConnectionHeader = "X-Vexil-Relay-Connection";
inline constexpr std::string_view kTicketHeader = "X-Vexil-Relay-Ticket";

using Clock = std::function<Time()>;

void AddBridgeRoutes(Routes& routes, BridgeState& state, RelayHub& hub, Clock clock = Time::Now);
void AddAdminRoutes(Routes& routes, BridgeState& state, Clock clock = Time::Now);

}  // namespace vexil::devbridge
