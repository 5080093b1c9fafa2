#pragma once
// The Rescue control channel: while an attended session runs, the Host keeps one WebSocket to the
// Bridge ("/api/v1/rescue/channel", authenticated by the capsule's Host credential). Over it the
// Host announces the session and its SSH host key ("rescue.resume"), sends a heartbeat every 20
// seconds and receives relay offers ("host.relay_open"), each of which it dials as the relay's
// host role and hands to the SSH server through the relay listener. The Bridge revokes the
// session with "rescue.revoked", a close with status 1008, or 401/403/410 at the handshake.
//
//   Error err = co_await startRescueRelay(ctx, hostKey, listener, cleaner, requestClose, capsule);
//   // success: the Bridge confirmed the session; the channel keeps reconnecting every 2 s until
//   // the capsule expires, the clean-up task "rescue-relay" runs or the Bridge revokes (then
//   // requestClose("revoked")).
//
// Everything runs on the caller's executor (the event loop).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capsule/capsule.hpp"
#include "lifecycle/cleaner.hpp"
#include "net/http.hpp"
#include "relay/relay.hpp"
#include "ssh/private_key.hpp"

namespace vexil::host {

inline constexpr std::string_view kRescueChannelPath = "/api/v1/rescue/channel";

// Message types of the channel.
inline constexpr std::string_view kRescueResume = "rescue.resume";
inline constexpr std::string_view kRescueHeartbeat = "rescue.heartbeat";
inline constexpr std::string_view kRescueResumed = "rescue.resumed";
inline constexpr std::string_view kRescueHeartbeatAck = "rescue.heartbeat_ack";
inline constexpr std::string_view kRescueRevoked = "rescue.revoked";
inline constexpr std::string_view kHostRelayOpen = "host.relay_open";

// The close reason this channel requests when the Bridge revokes the session.
inline constexpr std::string_view kCloseReasonRevoked = "revoked";
// The clean-up task that stops the channel.
inline constexpr std::string_view kRescueRelayTask = "rescue-relay";

// Largest message accepted from the Bridge.
inline constexpr std::size_t kRescueMessageLimit = 1048576;
// Relay dials in flight per connection; further offers are dropped.
inline constexpr std::size_t kMaxRelayDials = 16;

inline constexpr std::chrono::seconds kRescueReadyTimeout{30};
inline constexpr std::chrono::seconds kRescueRetryDelay{2};
inline constexpr std::chrono::seconds kRescueHeartbeatInterval{20};
inline constexpr std::chrono::seconds kRescueHandshakeTimeout{30};

// The Bridge no longer accepts the session's credential: ends the channel for good and closes
// the session with reason "revoked".
inline const Error ErrRescueRelayRevoked = NewSentinel("Rescue relay credential expired or revoked");
inline const Error ErrRescueRelayUnavailable =
    NewSentinel("Rescue relay is unavailable; try again when Bridge is reachable");
inline const Error ErrRelayBootstrapRequired = NewSentinel("relay bootstrap required");
inline const Error ErrInvalidRescueOrigin = NewSentinel("invalid Rescue Bridge origin");
inline const Error ErrRescueControlUnavailable = NewSentinel("Rescue control connection unavailable");
inline const Error ErrRescueResumeFailed = NewSentinel("Rescue resume failed");
inline const Error ErrRescueControlDisconnected = NewSentinel("Rescue control disconnected");
inline const Error ErrInvalidRescueEnvelope = NewSentinel("invalid Rescue control envelope");
inline const Error ErrRescueResumeMismatch = NewSentinel("Rescue resume identity mismatch");
inline const Error ErrInvalidRelayOffer = NewSentinel("invalid relay offer");
inline const Error ErrUnexpectedRescueMessage = NewSentinel("unexpected Rescue control message");

// Adds a close reason without ever waiting (the session owner's queue).
using RequestCloseFunc = std::function<void(std::string_view reason)>;

// The relay dial used for offers: relay::Dial with no HTTPS client unless a test replaces it.
using RelayDialFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<relay::Conn>>>(
    Context ctx, std::string bridgeURL, std::string role, std::string credential, relay::Offer offer)>;

// The channel's timings; the product keeps the defaults, tests shorten them.
struct RescueRelayOptions {
  // How long startRescueRelay waits for the Bridge to confirm the session.
  std::chrono::nanoseconds readyTimeout = kRescueReadyTimeout;
  // Pause between a lost connection and the next attempt.
  std::chrono::nanoseconds retryDelay = kRescueRetryDelay;
  std::chrono::nanoseconds heartbeatInterval = kRescueHeartbeatInterval;
  // Empty: relay::Dial.
  RelayDialFunc dial;
};

// The channel endpoint for a Bridge origin: scheme "https" (any letter case), a host, no user
// information, query or fragment, else ErrInvalidRescueOrigin. The result has scheme "wss" and
// path kRescueChannelPath.
Result<std::string> RescueChannelURL(std::string_view bridgeURL);

// Starts the channel and waits until the Bridge has confirmed the session (success; the channel
// keeps running as its own task), the caller's context ends (its error), readyTimeout passes
// (ErrRescueRelayUnavailable) or the channel stops for good before that (ErrRescueRelayRevoked).
// The channel runs under a context that ends at the capsule's expiry; it registers the clean-up
// task "rescue-relay" with `cleaner`, which stops it and waits until it has stopped. Relayed
// connections it delivered live until that context ends, whatever happens to the channel itself.
boost::asio::awaitable<Error> startRescueRelay(Context ctx, ssh::PrivateKey hostKey,
                                               std::shared_ptr<relay::Listener> listener,
                                               lifecycle::Cleaner& cleaner, RequestCloseFunc requestClose,
                                               capsule::Capsule capsule, RescueRelayOptions options = {});

// One connection of the channel: returns when it ends, with ErrRescueRelayRevoked when the
// Bridge revoked the session and another of the errors above otherwise. onResumed is called for
// every confirmation of this session. client: its TLS settings are used for the channel (never
// its redirect policy); none: the process-wide default. Before it returns, the heartbeat task
// and every relay dial still in progress have ended.
boost::asio::awaitable<Error> runRescueRelayChannel(Context ctx, ssh::PrivateKey hostKey,
                                                    std::shared_ptr<relay::Listener> listener,
                                                    std::optional<net::HttpClient> client,
                                                    std::function<void()> onResumed, capsule::Capsule capsule,
                                                    RescueRelayOptions options = {});

}  // namespace vexil::host
