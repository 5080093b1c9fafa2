#include "host/rescue_relay.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "devicechannel/message.hpp"
#include "net/websocket.hpp"

namespace vexil::host::rescue_wire {

// "rescue.resume"
struct Resume {
  std::string session_id;
  std::string host_ssh_public_key;
};

// "rescue.heartbeat" and "rescue.resumed"
struct SessionRef {
  std::string session_id;
};

}  // namespace vexil::host::rescue_wire

template <>
inline constexpr auto vexil::json::kFields<vexil::host::rescue_wire::Resume> = vexil::json::Fields(
    vexil::json::Field("session_id", &vexil::host::rescue_wire::Resume::session_id),
    vexil::json::Field("host_ssh_public_key", &vexil::host::rescue_wire::Resume::host_ssh_public_key));
template <>
inline constexpr auto vexil::json::kFields<vexil::host::rescue_wire::SessionRef> =
    vexil::json::Fields(vexil::json::Field("session_id", &vexil::host::rescue_wire::SessionRef::session_id));

namespace vexil::host {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Relay contexts end at the capsule's expiry; a far expiry is capped so that the steady clock
// cannot overflow.
constexpr std::chrono::hours kMaxRelayLifetime{24 * 365 * 10};

std::chrono::steady_clock::duration steadyDuration(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// Waits for d or the end of ctx, whichever comes first.
asio::awaitable<void> sleepFor(Context ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, steadyDuration(d));
  co_await (timer.async_wait(kTok) || ctx.Wait());
}

asio::awaitable<Error> sendMessage(const std::shared_ptr<net::WebSocket>& ws, const Context& ctx,
                                   const devicechannel::Message& message) {
  Result<std::string> text = json::Encode(message);
  if (!text) co_return text.error();
  co_return co_await ws->Write(ctx, net::MessageType::Text, AsBytes(*text));
}

template <class Payload>
asio::awaitable<Error> sendTyped(const std::shared_ptr<net::WebSocket>& ws, const Context& ctx,
                                 std::string_view type, std::string messageID, const Payload& payload) {
  Result<devicechannel::Message> message = devicechannel::New(type, messageID, payload, Time::Now());
  if (!message) co_return message.error();
  co_return co_await sendMessage(ws, ctx, *message);
}

// Every interval from the start of the connection: a heartbeat stamped with the tick time. A
// failed write drops the connection, which ends the reader.
asio::awaitable<void> heartbeatTask(Context ctx, std::shared_ptr<net::WebSocket> ws, std::string sessionID,
                                    std::chrono::nanoseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const std::string messageID = sessionID + "-heartbeat";
  const rescue_wire::SessionRef payload{sessionID};
  for (;;) {
    timer.expires_after(steadyDuration(interval));
    co_await (timer.async_wait(kTok) || ctx.Wait());
    if (ctx.Done()) co_return;
    Error err = co_await sendTyped(ws, ctx, kRescueHeartbeat, messageID, payload);
    if (err) {
      ws->Abort();
      co_return;
    }
  }
}

// One offer: dial the relay's host role and hand the connection to the SSH server. The dial and
// the hand-over stop when the control connection ends (connCtx); a delivered connection then
// lives as long as the channel's own context (parent), so that a lost control connection does not
// take established technician connections with it.
asio::awaitable<void> relayDialTask(Context parent, Context connCtx, RelayDialFunc dial, std::string bridgeURL,
                                    std::string credential, relay::Offer offer,
                                    std::shared_ptr<relay::Listener> listener, std::shared_ptr<std::size_t> slots) {
  relay::DialSlot slot{slots, credential, offer};

  auto [dialCtx, cancelDial] = WithCancel(parent);
  Context::Registration stopWithConnection = connCtx.OnDone(cancelDial);
  Result<std::shared_ptr<relay::Conn>> conn =
      co_await dial(dialCtx, std::move(bridgeURL), std::string(relay::kRoleHost), credential, offer);
  if (!conn) {
    // Refused or unreachable: dropped without report.
    cancelDial();
    co_return;
  }
  std::shared_ptr<net::Stream> stream = std::move(*conn);
  Error err = co_await listener->Deliver(dialCtx, stream);
  stopWithConnection.Reset();
  if (err) cancelDial();  // Deliver has closed it
}

// The reader of one connection, after the resume was sent.
asio::awaitable<Error> readLoop(Context ctx, Context connCtx, const std::shared_ptr<net::WebSocket>& ws,
                                TaskGroup& tasks, const capsule::Capsule& capsule,
                                const std::function<void()>& onResumed, const RescueRelayOptions& options,
                                const std::shared_ptr<std::size_t>& slots,
                                const std::shared_ptr<relay::Listener>& listener) {
  const capsule::RelayBootstrap& relayInfo = *capsule.Relay;
  for (;;) {
    Result<net::Message> read = co_await ws->Read(connCtx);
    if (!read) {
      if (Is(read.error(), net::ErrPeerClosed)) {
        std::optional<net::CloseStatus> status = ws->PeerClose();
        if (status && status->code == net::kClosePolicyViolation) co_return ErrRescueRelayRevoked;
      }
      co_return ErrRescueControlDisconnected;
    }
    if (read->type != net::MessageType::Text) co_return ErrInvalidRescueEnvelope;

    devicechannel::Message message;
    if (Error err = json::Decode(read->data, message)) co_return ErrInvalidRescueEnvelope;
    if (message.version != devicechannel::kVersion || message.message_id.empty() || message.sent_at.IsZero()) {
      co_return ErrInvalidRescueEnvelope;
    }

    if (message.type == kRescueResumed) {
      rescue_wire::SessionRef resumed;
      if (json::Decode(message.payload.Text(), resumed) || resumed.session_id != relayInfo.SessionID) {
        co_return ErrRescueResumeMismatch;
      }
      if (onResumed) onResumed();
    } else if (message.type == kRescueRevoked) {
      co_return ErrRescueRelayRevoked;
    } else if (message.type == kRescueHeartbeatAck) {
      continue;
    } else if (message.type == kHostRelayOpen) {
      Result<relay::Offer> offer = devicechannel::DecodePayload<relay::Offer>(message);
      if (!offer) co_return ErrInvalidRelayOffer;
      if (*slots >= kMaxRelayDials) {
        SecureWipe(offer->ticket);
        continue;  // all slots busy: the offer is dropped
      }
      ++*slots;
      RelayDialFunc dial = options.dial;
      if (!dial) {
        dial = [](Context c, std::string url, std::string role, std::string credential, relay::Offer o) {
          return relay::Dial(std::move(c), std::move(url), std::move(role), std::move(credential), std::move(o));
        };
      }
      tasks.Spawn(relayDialTask(ctx, connCtx, std::move(dial), relayInfo.BridgeURL, relayInfo.HostCredential,
                                std::move(*offer), listener, slots));
    } else {
      co_return ErrUnexpectedRescueMessage;
    }
  }
}

// The clean-up task: stop the relay task and wait until it has stopped. Always succeeds.
asio::awaitable<Error> stopRelay(CancelFunc cancelRelay, Context stopped, Context cleanupCtx) {
  cancelRelay();
  co_await (stopped.Wait() || cleanupCtx.Wait());
  co_return Error{};
}

}  // namespace

Result<std::string> RescueChannelURL(std::string_view bridgeURL) {
  std::optional<urls::url_view> parsed = ParseHTTPSURL(bridgeURL, HTTPSURLRule::kCredentialFree);
  if (!parsed) return ErrInvalidRescueOrigin;
  urls::url out(*parsed);
  out.set_scheme("wss");
  out.set_path(kRescueChannelPath);
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

asio::awaitable<Error> runRescueRelayChannel(Context ctx, ssh::PrivateKey hostKey,
                                             std::shared_ptr<relay::Listener> listener,
                                             std::optional<net::HttpClient> client, std::function<void()> onResumed,
                                             capsule::Capsule capsule, RescueRelayOptions options) {
  if (!capsule.Relay) co_return ErrRelayBootstrapRequired;
  const capsule::RelayBootstrap& relayInfo = *capsule.Relay;
  Result<std::string> endpoint = RescueChannelURL(relayInfo.BridgeURL);
  if (!endpoint) co_return endpoint.error();

  // Only the client's TLS settings matter: the WebSocket client never follows redirects.
  net::DialOptions dialOptions;
  dialOptions.handshake_timeout = kRescueHandshakeTimeout;
  if (client) dialOptions.tls = client->Options().tls;
  {
    std::string bearer = "Bearer " + relayInfo.HostCredential;
    dialOptions.headers.Set("Authorization", bearer);
    SecureWipe(bearer);
  }
  net::HandshakeResponse answer;
  Result<std::shared_ptr<net::WebSocket>> dialed =
      co_await net::Dial(ctx, std::move(*endpoint), std::move(dialOptions), &answer);
  if (!dialed) {
    std::optional<int> status = net::HandshakeStatus(dialed.error());
    if (!status && answer.status_code != 0) status = answer.status_code;
    if (status && (*status == 401 || *status == 403 || *status == 410)) co_return ErrRescueRelayRevoked;
    co_return ErrRescueControlUnavailable;
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);
  ws->SetReadLimit(kRescueMessageLimit);

  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex, ctx);
  const Context connCtx = tasks.Ctx();
  auto slots = std::make_shared<std::size_t>(0);

  Error result;
  const rescue_wire::Resume resume{relayInfo.SessionID, hostKey.Public().AuthorizedKey()};
  if (Error err = co_await sendTyped(ws, connCtx, kRescueResume, relayInfo.SessionID + "-resume", resume)) {
    result = ErrRescueResumeFailed;
  } else {
    tasks.Spawn(heartbeatTask(connCtx, ws, relayInfo.SessionID, options.heartbeatInterval));
    result = co_await readLoop(ctx, connCtx, ws, tasks, capsule, onResumed, options, slots, listener);
  }

  tasks.Cancel();
  (void)co_await tasks.Wait();
  ws->Abort();
  co_return result;
}

asio::awaitable<Error> startRescueRelay(Context ctx, ssh::PrivateKey hostKey, std::shared_ptr<relay::Listener> listener,
                                        lifecycle::Cleaner& cleaner, RequestCloseFunc requestClose,
                                        capsule::Capsule capsule, RescueRelayOptions options) {
  auto ex = co_await asio::this_coro::executor;

  std::chrono::nanoseconds untilExpiry = capsule.ExpiresAt.Sub(Time::Now());
  untilExpiry = std::clamp<std::chrono::nanoseconds>(untilExpiry, std::chrono::nanoseconds::zero(), kMaxRelayLifetime);
  auto [relayCtx, cancelRelay] =
      WithDeadline(ctx, ex, std::chrono::steady_clock::now() + steadyDuration(untilExpiry));

  // Raised once: the Bridge confirmed the session; the relay task has stopped.
  auto [ready, markReady] = WithCancel(Context::Background());
  auto [stopped, markStopped] = WithCancel(Context::Background());

  asio::co_spawn(
      ex,
      [](Context relayCtx, CancelFunc cancelRelay, ssh::PrivateKey hostKey, std::shared_ptr<relay::Listener> listener,
         RequestCloseFunc requestClose, capsule::Capsule capsule, RescueRelayOptions options, CancelFunc markReady,
         CancelFunc markStopped) -> asio::awaitable<void> {
        struct Stopped {
          CancelFunc cancelRelay, markStopped;
          ~Stopped() {
            cancelRelay();
            markStopped();
          }
        } stopped{cancelRelay, markStopped};
        while (!relayCtx.Done()) {
          // Failures other than revocation are not reported: the loop tries again.
          Error err = co_await runRescueRelayChannel(relayCtx, hostKey, listener, std::nullopt, markReady, capsule,
                                                     options);
          if (Is(err, ErrRescueRelayRevoked)) {
            if (requestClose) requestClose(kCloseReasonRevoked);
            co_return;
          }
          co_await sleepFor(relayCtx, options.retryDelay);
        }
      }(relayCtx, cancelRelay, hostKey, listener, requestClose, capsule, options, markReady, markStopped),
      asio::detached);

  cleaner.Add(std::string(kRescueRelayTask),
              lifecycle::Cleaner::AsyncTask([cancel = cancelRelay, done = stopped](Context cleanupCtx) {
                return stopRelay(cancel, done, std::move(cleanupCtx));
              }));

  asio::steady_timer limit(ex, steadyDuration(options.readyTimeout));
  co_await (ctx.Wait() || ready.Wait() || stopped.Wait() || limit.async_wait(kTok));
  if (ctx.Done()) {
    cancelRelay();
    co_return ctx.Err();
  }
  if (ready.Done()) co_return Error{};
  cancelRelay();
  if (stopped.Done()) co_return ErrRescueRelayRevoked;
  co_return ErrRescueRelayUnavailable;
}

}  // namespace vexil::host
