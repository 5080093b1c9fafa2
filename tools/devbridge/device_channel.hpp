#pragma once
// The device channel of the development Bridge: one WebSocket per enrolled device
// ("Authorization: Bearer <device credential>" as enrollment handed it out; 401 for an unknown or
// rejected credential). The Host sends "device.resume" first and "device.heartbeat"s; the Bridge
// answers "device.resumed" and "device.heartbeat_ack", acknowledges "host.health" with
// "host.health_ack", records every message it receives, and answers a message it cannot take
// (bad envelope, heartbeat before resume, a type the Bridge does not receive) with
// "protocol.error" {"error": "..."} and goes on. When a technician side of the relay waits for a
// connection id of the device, the Bridge sends the Host "host.relay_open" with that connection's
// host ticket (the host role admits "Bearer <device credential>"); a side that arrives while the
// channel is down is offered at the next resume.
//
// A device may open its channel on either origin of the Bridge (serve --second-port); the view
// shows the origin of its latest channel, and a health acknowledgement on a channel whose resume
// named a Bridge migration carries an issuer proof over that origin's URL (migrations.hpp).
// Identity migrations: a tenant transfer mints the device a new credential, accepted next to the
// old one until the device resumes with it; with "transport_auto" the Bridge answers a transport
// result of phase "ssh-verified" with "host.transport_proof_ack" and a resume in phase
// "restart-verified" with "host.transport_confirm".
//
// Admin (JSON in and out), for demos and tests:
//   GET  /admin/v1/device-channels                  what each device's channel did (messages received)
//   POST /admin/v1/device-channel/grants            {"device_id", "ssh_public_key", "lifetime_seconds",
//        "not_before_in_seconds", "lease_id", "grant_id", "fault"}  a grant signed with the grant-issuer
//        key, pushed as "access.authorize"; fault "bad-signature" (payload re-indented after signing),
//        "wrong-device", "too-long" (20 minutes and one second); answers the grant's ids and bytes
//   POST /admin/v1/device-channel/revocations       {"device_id", "lease_id", "grant_id", "reason",
//        "device": true}  "access.revoke", or with "device" "device.revoke"
//   POST /admin/v1/device-channel/messages          {"device_id", "type", "payload", "version",
//        "message_id"}  any message ("host.update_notice", "host.health_ack", "protocol.error",
//        migrations, unknown types, version 2 ...); "payload" is sent as given; answers
//        {"ok", "type", "message_id", "payload"} as sent
//   POST /admin/v1/device-channel/tenant-transfers  {"device_id", "tenant_id", "reject_new"}
//        "device.tenant_transfer" with a new credential for the tenant; answers {"ok", "type",
//        "message_id", "destination_tenant_id", "reject_new"} (never the credential)
//   POST /admin/v1/device-channel/relay-tickets     {"device_id", "ttl_seconds"}  a ticket pair of the
//        device (answers like /admin/v1/relay-tickets); the host side is offered when the
//        technician side arrives
//   POST /admin/v1/device-channel/offers            {"device_id", "ttl_seconds"}  the same, host side
//        offered at once
//   POST /admin/v1/device-channel/credentials       {"device_id", "accepted": false}  the credential is
//        refused with 401 from now on and the open channel is closed with 1008 ("accepted": true
//        accepts it again)
//   POST /admin/v1/device-channel/settings          {"device_id", "answer_resume", "health_ack",
//        "health_ack_version", "migration_proof", "transport_auto"}  whether the Bridge answers
//        this device's resumes and acknowledges its "host.health" (both on by default: every
//        health is acknowledged, whatever version it names); a non-empty health_ack_version
//        acknowledges only healths of that host version ("" acknowledges every version again);
//        the issuer proof ("valid", "invalid", "none"); transport automation (off by default)
//   POST /admin/v1/device-channel/update-notices    "host.update_notice" of a published release
//        (see releases.hpp)
//   POST /admin/v1/device-channel/refusals          {"status", "count"}  refuse the next handshakes
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/endpoints.hpp"
#include "devicechannel/client.hpp"
#include "tools/devbridge/enrollment.hpp"
#include "tools/devbridge/migrations.hpp"
#include "tools/devbridge/rescue_channel.hpp"
#include "tools/devbridge/routes.hpp"
#include "tools/devbridge/ws_channel.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kDeviceChannelPath = "/api/v1/device-channel";
inline constexpr std::string_view kDeviceChannelsPath = "/admin/v1/device-channels";
inline constexpr std::string_view kDeviceGrantsPath = "/admin/v1/device-channel/grants";
inline constexpr std::string_view kDeviceRevocationsPath = "/admin/v1/device-channel/revocations";
inline constexpr std::string_view kDeviceMessagesPath = "/admin/v1/device-channel/messages";
inline constexpr std::string_view kDeviceTicketsPath = "/admin/v1/device-channel/relay-tickets";
inline constexpr std::string_view kDeviceOffersPath = "/admin/v1/device-channel/offers";
inline constexpr std::string_view kDeviceCredentialsPath = "/admin/v1/device-channel/credentials";
inline constexpr std::string_view kDeviceSettingsPath = "/admin/v1/device-channel/settings";
inline constexpr std::string_view kDeviceRefusalsPath = "/admin/v1/device-channel/refusals";
inline constexpr std::string_view kDeviceUpdateNoticesPath = "/admin/v1/device-channel/update-notices";
inline constexpr std::string_view kDeviceTenantTransfersPath = "/admin/v1/device-channel/tenant-transfers";

inline constexpr std::string_view kCredentialEnrolled = "enrolled";
inline constexpr std::string_view kCredentialTransferred = "transferred";

inline constexpr std::string_view kGrantFaultBadSignature = "bad-signature";
inline constexpr std::string_view kGrantFaultWrongDevice = "wrong-device";
inline constexpr std::string_view kGrantFaultTooLong = "too-long";

// One message as the Bridge received or sent it (a sent "device_credential" or "ticket" shows as
// "redacted").
struct DeviceMessageRecord {
  std::string type;
  std::string message_id;
  Time sent_at;
  json::RawValue payload;
};

// What the admin interface shows of a device's channel.
struct DeviceChannelView {
  std::string device_id;
  bool connected = false;     // a channel is open now
  bool resumed = false;       // ... and has sent its resume
  bool accepted = true;       // the credential is accepted
  bool answer_resume = true;  // the Bridge answers resumes
  bool health_ack = true;     // ... and acknowledges health
  std::string health_ack_version;  // ... of this host version only (empty: of every version)
  std::string migration_proof = std::string(kProofValid);  // "valid", "invalid" or "none"
  bool transport_auto = false;     // the Bridge acknowledges transport proofs and confirms by itself
  std::string origin;              // Bridge URL of the origin the latest channel came in on
  std::string credential;          // which credential it presented: "enrolled" or "transferred"
  std::string pending_tenant_id;   // a tenant transfer waiting for a resume with the new credential
  bool reject_new = false;         // ... whose credential is refused
  int connections = 0;        // channels accepted so far
  int resumes = 0;
  int heartbeats = 0;
  int offers = 0;                                  // "host.relay_open" sent
  std::vector<DeviceMessageRecord> received;       // the latest ones, oldest first
  std::vector<std::string> sent;                   // types the Bridge sent, the latest ones
  std::vector<DeviceMessageRecord> sent_messages;  // the same messages, oldest first
  std::string last_error;                          // the latest "protocol.error" or close reason
};

// Per-device behaviour; an absent member stays as it is.
struct DeviceSettings {
  std::optional<bool> answer_resume;
  std::optional<bool> health_ack;
  std::optional<std::string> health_ack_version;
  std::optional<std::string> migration_proof;
  std::optional<bool> transport_auto;
};

struct DeviceGrantRequest {
  std::string device_id;
  std::string ssh_public_key;                       // authorized_keys line (or base64 of 32 bytes)
  std::optional<std::int64_t> lifetime_seconds;     // expires_at - issued_at; default 600
  std::optional<std::int64_t> not_before_in_seconds;  // from now; default 0
  std::string lease_id;                             // default: a new one
  std::string grant_id;                             // default: a new one
  std::string fault;
};

struct DeviceGrantAnswer {
  std::string grant_id;
  std::string lease_id;
  json::RawValue payload;  // the signed bytes
  std::string signature;
};

class DeviceChannels {
 public:
  DeviceChannels(boost::asio::any_io_executor executor, BridgeState& state, Enrollments& enrollments,
                 Clock clock = Time::Now);
  ~DeviceChannels();
  DeviceChannels(const DeviceChannels&) = delete;
  DeviceChannels& operator=(const DeviceChannels&) = delete;

  WsDecision Upgrade(const HttpRequest& request);

  Result<DeviceGrantAnswer> PushGrant(const DeviceGrantRequest& request);
  Error PushRevocation(std::string_view device_id, std::string lease_id, std::string grant_id, std::string reason,
                       bool device);
  // Any message: payload as given (empty: none); version and message id as given when set. `sent`
  // (when given) receives the record of what went out.
  Error Push(std::string_view device_id, std::string_view type, json::RawValue payload, std::optional<int> version,
             std::string message_id, DeviceMessageRecord* sent = nullptr);
  // "device.tenant_transfer" with a new credential for tenant_id (rejected with 401 when
  // reject_new); the message id it went out with.
  Result<std::string> TransferTenant(std::string_view device_id, std::string tenant_id, bool reject_new);
  // A ticket pair of an enrolled device; offered at once, or when the technician side arrives.
  Result<TicketPair> Tickets(std::string_view device_id, const TicketOptions& options, bool offer_now);
  Error SetAccepted(std::string_view device_id, bool accepted);
  Error Configure(std::string_view device_id, DeviceSettings settings);
  Error Refuse(int status, int count);
  std::vector<DeviceChannelView> Views() const;

  // Drops every channel.
  void Shutdown();

 private:
  using Info = WsChannelTable<DeviceChannelView>::Entry;

  // What the Bridge knows of one open channel.
  struct Link {
    std::string origin;               // Bridge URL of the origin it came in on
    bool transferred = false;         // opened with the new credential of a pending tenant transfer
    std::string bridge_migration_id;  // of its latest resume
  };

  boost::asio::awaitable<void> run(std::shared_ptr<WsChannelConn> conn, Link link);
  void handle(const std::shared_ptr<WsChannelConn>& conn, std::string_view text);
  void resumed(const std::shared_ptr<WsChannelConn>& conn, Info& info, const devicechannel::Resume& resume);
  // The message id it went out with; empty when it did not.
  std::string send(const std::shared_ptr<WsChannelConn>& conn, std::string_view type, std::string payload,
                   Info& info);
  void recordSent(Info& info, std::string_view type, std::string message_id, std::string_view payload);
  void protocolError(const std::shared_ptr<WsChannelConn>& conn, Info& info, std::string text);
  void offerHost(const Ticket& host);
  void technicianWaiting(const RelayAdmission& admission);
  void offerPending(const std::shared_ptr<WsChannelConn>& conn);
  const EnrolledDevice* device(std::string_view device_id) const;

  boost::asio::any_io_executor executor_;
  BridgeState& state_;
  Enrollments& enrollments_;
  Clock clock_;
  WsChannelTable<DeviceChannelView> channels_{&DeviceChannelView::device_id};  // by device id
  WsRefusals refusals_;
  HostOffers offers_;  // by device id
  std::map<const WsChannelConn*, Link> links_;
};

void AddDeviceChannelRoutes(Routes& routes, Routes& admin_routes, DeviceChannels& channels);

// The admin command line for the channel ("device-channels", "device-grant", "device-revoke",
// "device-send", "device-update", "device-health-ack", "device-protocol-error",
// "device-relay-tickets", "device-offer", "device-credential", "device-settings",
// "device-refuse", and the migration commands of migrations.hpp): flag values by name to method,
// path and JSON body. False for another command.
Result<bool> DeviceAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                const std::set<std::string>& switches, AdminRequest& out);

}  // namespace vexil::devbridge
