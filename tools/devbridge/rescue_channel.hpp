#pragma once
// The Rescue control channel of the development Bridge: one WebSocket per session from its Host
// ("Authorization: Bearer <host credential>" of a live session). The Host sends "rescue.resume"
// first and a "rescue.heartbeat" now and then; the Bridge confirms with "rescue.resumed" (the
// session id) and acknowledges heartbeats with "rescue.heartbeat_ack". When a technician side of
// the relay waits for a connection id of the session, the Bridge sends the Host a
// "host.relay_open" offer (connection id, host ticket, expires_at) so that it dials the host
// role; a side that arrives while the channel is down is offered at the next resume. Ending the
// session closes the channel with 1008.
//
// Admin (JSON in and out), for demos and tests:
//   GET  /admin/v1/rescue/channels
//   POST /admin/v1/rescue/offers    {"session_id", "ttl_seconds"}  a new ticket pair, host side
//                                    offered at once; answers like /admin/v1/relay-tickets
//   POST /admin/v1/rescue/actions   {"session_id", "action", "count"}  test modes on the live
//        channel: "revoke" ("rescue.revoked"), "close-policy" (close 1008), "unknown-message",
//        "resumed-other" ("rescue.resumed" for another session id), "bogus-offers" (count offers
//        of tickets that admit nothing)
//   POST /admin/v1/rescue/refusals  {"status": 401|403|410|..., "count"}  refuse the next
//        channel handshakes with that status
//   POST /admin/v1/rescue/confirm   {"session_id", "confirm": false}  never answer the resume
#include "tools/devbridge/admin_body.hpp"
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/endpoints.hpp"
#include "tools/devbridge/routes.hpp"
#include "tools/devbridge/ws_channel.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kRescueChannelPath = "/api/v1/rescue/channel";
inline constexpr std::string_view kRescueChannelsPath = "/admin/v1/rescue/channels";
inline constexpr std::string_view kRescueOffersPath = "/admin/v1/rescue/offers";
inline constexpr std::string_view kRescueActionsPath = "/admin/v1/rescue/actions";
inline constexpr std::string_view kRescueRefusalsPath = "/admin/v1/rescue/refusals";
inline constexpr std::string_view kRescueConfirmPath = "/admin/v1/rescue/confirm";

inline constexpr std::string_view kActionRevoke = "revoke";
inline constexpr std::string_view kActionClosePolicy = "close-policy";
inline constexpr std::string_view kActionUnknownMessage = "unknown-message";
inline constexpr std::string_view kActionResumedOther = "resumed-other";
inline constexpr std::string_view kActionBogusOffers = "bogus-offers";

// The message type the "unknown-message" action sends.
inline constexpr std::string_view kUnknownRescueType = "rescue.devbridge_test";

// What the admin interface shows of a session's channel.
struct RescueChannelView {
  std::string session_id;
  bool connected = false;  // a channel is open now
  bool resumed = false;    // ... and has sent its resume
  bool confirm = true;     // the Bridge answers resumes
  int connections = 0;     // channels accepted so far
  int resumes = 0;
  int heartbeats = 0;
  std::vector<std::string> heartbeat_ids;  // the latest ones, oldest first
  std::string host_ssh_public_key;         // from the latest resume
  int offers = 0;                          // "host.relay_open" sent (bogus ones included)
  std::string last_error;                  // why the Bridge closed the latest channel, if it did
};

class RescueChannels {
 public:
  RescueChannels(boost::asio::any_io_executor executor, BridgeState& state, Clock clock = Time::Now);
  ~RescueChannels();
  RescueChannels(const RescueChannels&) = delete;
  RescueChannels& operator=(const RescueChannels&) = delete;

  // The decision on a channel upgrade: refusals queued by the admin first, then the credential.
  WsDecision Upgrade(const HttpRequest& request);

  // A new ticket pair of a session whose channel is open, its host side offered at once.
  Result<TicketPair> OfferNew(std::string_view session_id, const TicketOptions& options);
  Error Act(std::string_view session_id, std::string_view action, int count);
  Error Refuse(int status, int count);
  Error SetConfirm(std::string_view session_id, bool confirm);
  std::vector<RescueChannelView> Views() const;

  // Drops every channel.
  void Shutdown();

 private:
  boost::asio::awaitable<void> run(std::shared_ptr<WsChannelConn> conn);
  void handle(const std::shared_ptr<WsChannelConn>& conn, std::string_view text);
  void offerHost(const Ticket& host);
  void technicianWaiting(const RelayAdmission& admission);
  void offerPending(const std::shared_ptr<WsChannelConn>& conn);

  boost::asio::any_io_executor executor_;
  BridgeState& state_;
  Clock clock_;
  WsChannelTable<RescueChannelView> channels_{&RescueChannelView::session_id};  // by session id
  WsRefusals refusals_;
  HostOffers offers_;  // by session id
};

void AddRescueChannelRoutes(Routes& routes, Routes& admin_routes, RescueChannels& channels);

// The admin command line for the channel ("rescue-channels", "rescue-offer", "rescue-action",
// "rescue-refuse", "rescue-confirm"): flag values by name ("--session", "--ttl", "--action",
// "--count", "--status", "--confirm") to method, path and JSON body. False for another command.
Result<bool> RescueAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                AdminRequest& out);

}  // namespace vexil::devbridge
