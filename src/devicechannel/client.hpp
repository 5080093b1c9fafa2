#pragma once
// The device channel: the one long-lived WebSocket an enrolled Host keeps to the Bridge. The
// Bridge pushes grants, revocations, relay offers, update notices and migrations over it; the
// Host sends its resume record first, then heartbeats, health and migration results.
//
//   devicechannel::Client client;
//   client.BridgeURL = enrollment.state.BridgeURL;
//   client.DeviceCredential = enrollment.secrets.DeviceCredential;      // wiped with the client
//   client.Handler = [&controller](Context c, Message m) { return controller.Handle(c, std::move(m)); };
//   Error err = co_await client.Run(ctx, resume);     // one connection; returns when it ends
//   if (Is(err, devicechannel::ErrCredentialRejected)) ...              // 401 at the handshake
//   ...
//   Error sent = co_await client.Send(ctx, *message); // from any task, while Run is connected
//
// Wire: "wss://<Bridge host><Bridge path without trailing "/">/api/v1/device-channel[?query]"
// with "Authorization: Bearer <base64url of the credential, no padding>", no subprotocol. Each
// message is one JSON text message (the envelope of message.hpp); incoming messages are limited
// to 1 MiB (a longer one closes the connection with 1009), each send to 15 seconds.
//
// One connection (Run):
//   connecting --(101)--> connected: "device.resume" sent (id "<boot id>-resume"), heartbeats
//   every HeartbeatInterval (ids "<boot id>-heartbeat-<n>", n and uptime from 1 / 0 at every
//   connection), reading: each valid message goes to Handler in arrival order
//   --(read error, invalid message, handler error, ctx ends)--> ended: heartbeat task stopped
//   and waited for, connection cleared, OnDisconnected, close 1000 "host stopping".
// Between connections Send fails with "device channel is not connected". Nothing is retried
// here: reconnecting is the enrolled worker's job.
//
// Threading: everything runs on the event loop (Run, its heartbeat task, Send from other
// tasks). Writes never interleave: the WebSocket sends one message at a time, in call order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "devicechannel/message.hpp"
#include "net/http.hpp"

namespace vexil::net {
class WebSocket;
}

namespace vexil::devicechannel {

inline constexpr std::string_view kChannelPath = "/api/v1/device-channel";
inline constexpr std::size_t kReadLimit = 1048576;  // bytes per incoming message
inline constexpr std::chrono::seconds kSendTimeout{15};
inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{30};
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
inline constexpr std::string_view kCloseReason = "host stopping";

// The Bridge answered the handshake with 401: it no longer accepts the device credential.
inline const Error ErrCredentialRejected = NewSentinel("Bridge rejected the enrolled device credential");
inline const Error ErrInvalidBridgeURL = NewSentinel("Bridge URL must be an absolute HTTPS URL");
inline const Error ErrNotConnected = NewSentinel("device channel is not connected");

// Payload of "device.resume" (members in this order).
struct Resume {
  std::string TransportMigrationID;              // omitted when empty
  std::string TransportMigrationPhase;           // omitted when empty
  std::vector<std::string> TransportCapabilities;  // omitted when empty; ["relay-v1"]
  std::string ActiveTransport;                   // omitted when empty; "tailscale-v1" when none is stored
  std::string HostSSHPublicKey;                  // omitted when empty; one authorized_keys line
  std::string Platform;                          // omitted when empty; "win-x64" / "linux-x64"
  std::string DeviceID;
  std::string HostVersion;
  std::string BootID;                            // this worker run
  std::string TailnetHostname;                   // omitted when empty; never filled
  std::string BridgeURL;                         // omitted when empty
  std::string BridgeMigrationID;                 // omitted when empty
};

// Payload of "device.heartbeat".
struct Heartbeat {
  std::string DeviceID;
  std::string HostVersion;
  std::string BootID;
  std::int64_t UptimeSeconds = 0;  // whole seconds from the start of the heartbeat loop to the tick
};

// The channel endpoint: the Bridge URL (scheme "https" in any letter case, a host; else
// ErrInvalidBridgeURL) with scheme "wss", its path without trailing "/" followed by
// kChannelPath, its query kept and its fragment dropped.
Result<std::string> EndpointURL(std::string_view bridgeURL);

// Receives every valid incoming message, one at a time, with the connection's context (which
// ends when the connection does). An error ends the connection with that error.
using MessageHandler = std::function<boost::asio::awaitable<Error>(Context ctx, Message message)>;

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BridgeURL;                        // the Bridge origin (absolute HTTPS URL)
  Bytes DeviceCredential;                       // the device secret, raw; wiped with the client
  std::chrono::nanoseconds HeartbeatInterval{};  // zero or less: 30 seconds
  MessageHandler Handler;                       // may be empty: messages are then only validated
  std::optional<net::HttpClient> HTTPClient;    // its TLS settings; none: the process default
  std::function<Resume()> ResumeState;          // when set, its record is sent instead of Run's
  std::function<void()> OnConnected;            // after the upgrade
  std::function<void()> OnDisconnected;         // after a connection ended (before its close)

  // Serves one connection until it ends; never returns success. Errors:
  //   ErrInvalidBridgeURL before any connection attempt;
  //   "connect device channel: <cause>" without an HTTP answer;
  //   ErrCredentialRejected + ": Bridge returned 401 Unauthorized" for a 401;
  //   "connect device channel: Bridge returned <status>" for any other answer;
  //   the resume's send error; the validation error of an incoming message; the handler's error;
  //   the caller's context error when it ended; otherwise "read device channel: <cause>".
  boost::asio::awaitable<Error> Run(Context ctx, Resume resume);

  // Writes one message on the current connection within 15 seconds: its validation error as is,
  // ErrNotConnected between connections, "write device channel: <cause>" when the write fails
  // (a write cut short by the time limit or ctx drops the connection).
  boost::asio::awaitable<Error> Send(Context ctx, Message message);

  // True while Run holds a connection.
  bool Connected() const { return conn_ != nullptr; }

 private:
  boost::asio::awaitable<Error> heartbeatLoop(Context ctx, std::shared_ptr<net::WebSocket> ws, Heartbeat base,
                                              std::chrono::nanoseconds interval);

  std::shared_ptr<net::WebSocket> conn_;  // the current connection; null between connections
};

}  // namespace vexil::devicechannel

namespace vexil::json {
template <>
inline constexpr auto kFields<devicechannel::Resume> = [] {
  using R = devicechannel::Resume;
  return Fields(Field("transport_migration_id", &R::TransportMigrationID, kOmitEmpty),
                Field("transport_migration_phase", &R::TransportMigrationPhase, kOmitEmpty),
                Field("transport_capabilities", &R::TransportCapabilities, kOmitEmpty),
                Field("active_transport", &R::ActiveTransport, kOmitEmpty),
                Field("host_ssh_public_key", &R::HostSSHPublicKey, kOmitEmpty),
                Field("platform", &R::Platform, kOmitEmpty), Field("device_id", &R::DeviceID),
                Field("host_version", &R::HostVersion), Field("boot_id", &R::BootID),
                Field("tailnet_hostname", &R::TailnetHostname, kOmitEmpty),
                Field("bridge_url", &R::BridgeURL, kOmitEmpty),
                Field("bridge_migration_id", &R::BridgeMigrationID, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<devicechannel::Heartbeat> = [] {
  using R = devicechannel::Heartbeat;
  return Fields(Field("device_id", &R::DeviceID), Field("host_version", &R::HostVersion),
                Field("boot_id", &R::BootID), Field("uptime_seconds", &R::UptimeSeconds));
}();
}  // namespace vexil::json
