#pragma once
// Relayed connections. The Host never listens on a network port: for every technician connection
// the Bridge sends an Offer, the Host opens a WebSocket to the Bridge relay presenting it, and the
// Bridge joins that WebSocket with the technician's. The joined WebSocket carries one byte stream
// in binary messages.
//
// Host side:
//   Result<std::shared_ptr<relay::Conn>> c =
//       co_await relay::Dial(ctx, bridge_url, relay::kRoleHost, credential, offer);
//   if (c) Error err = co_await listener->Deliver(ctx, *c);
// Server side:
//   while (auto conn = co_await listener->Accept()) { ... }   // net::ErrClosed once closed
//
// Technician side (no admission rules of the Host; the caller maps errors to its own texts):
//   Result<std::string> url = relay::EndpointURL(bridge_url, relay::kRoleTechnician);
//   net::Headers h = relay::RequestHeaders(relay::kRoleTechnician, "", connection_id, ticket);
//   Result<std::shared_ptr<relay::Conn>> c = co_await relay::DialStream(ctx, *url, h, {...});
//
// A relayed connection is a relay::Conn, so code that must know whether a stream came through the
// relay asks std::dynamic_pointer_cast<relay::Conn>(stream) (or IsRelayed).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace vexil::relay {

// Roles: the last path segment of the relay endpoint.
inline constexpr std::string_view kRoleHost = "host";
inline constexpr std::string_view kRoleTechnician = "technician";

// The endpoint path that follows the Bridge URL's own path.
inline constexpr std::string_view kEndpointPath = "/api/v1/relay/";

inline constexpr std::string_view kHeaderAuthorization = "Authorization";
inline constexpr std::string_view kHeaderConnection = "X-Vexil-Relay-Connection";
inline constexpr std::string_view kHeaderTicket = "X-Vexil-Relay-Ticket";

// A Host accepts a ticket only if it expires after now and no later than now + this.
inline constexpr std::chrono::seconds kMaxTicketLifetime{65};
// Connect, TLS and the WebSocket upgrade together.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

inline const Error ErrInvalidOrigin = NewSentinel("relay requires an absolute HTTPS Bridge origin");
inline const Error ErrInvalidRole = NewSentinel("invalid relay role");
inline const Error ErrAdmission = NewSentinel("relay admission is missing or expired");
inline const Error ErrNotAdmitted = NewSentinel("relay connection could not be admitted");
// A closed Listener answers with net::ErrClosed ("use of closed network connection").

// A relay offer: the payload of "host.relay_open". Decoded leniently with json::Decode.
struct Offer {
  std::string connection_id;
  std::string ticket;  // one-time admission ticket
  Time expires_at;
};

// One of a bounded number of host-role dials in progress, held for the dial task's life: when it
// ends, the count of busy slots drops and the dial's secrets (the credential text and the offer's
// ticket) are wiped.
//   relay::DialSlot slot{slots, credential, offer};   // first thing in the task
struct DialSlot {
  std::shared_ptr<std::size_t> slots;
  std::string& credential;
  Offer& offer;
  ~DialSlot() {
    --*slots;
    SecureWipe(credential);
    SecureWipe(offer.ticket);
  }
};

// The Bridge URL must be an absolute "https" URL (scheme in any letter case) with a host, without
// user information, query or fragment (a bare "?" or "#" counts as none); otherwise
// ErrInvalidOrigin. The role must be kRoleHost or kRoleTechnician; otherwise ErrInvalidRole.
// The endpoint is the URL with scheme "wss" and path: the URL's path without trailing "/", then
// kEndpointPath, then the role.
Result<std::string> EndpointURL(std::string_view bridge_url, std::string_view role);

// The upgrade request headers of a role: "Authorization: Bearer <credential>" for the host role
// only, then the connection id and the ticket.
net::Headers RequestHeaders(std::string_view role, std::string_view credential, std::string_view connection_id,
                            std::string_view ticket);

// A relayed byte stream: forwards every operation to the byte-stream view of its WebSocket. Each
// Write is one binary message; reads return successive binary messages as one stream (no read
// limit); a text message ends the stream with net::ErrTextMessage; Close sends the normal closure.
//
// A Conn keeps the context it is bound to (`lifetime`) alive: a context lives only while someone
// holds it, and a dial task that has handed its connection over and ended must not take the
// binding with it. The connection then still ends when that context's parent ends.
class Conn final : public net::Stream {
 public:
  Conn(std::shared_ptr<net::Stream> stream, std::string connection_id, Context lifetime = Context::Background());

  boost::asio::any_io_executor GetExecutor() const override;
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<Error> Close() override;
  void Abort() override;
  std::string RemoteAddress() const override;

  // The Bridge's connection identifier (not secret), for diagnostics.
  const std::string& ConnectionID() const { return connection_id_; }

 private:
  std::shared_ptr<net::Stream> stream_;
  std::string connection_id_;
  Context lifetime_;
};

// True when stream is a relayed connection.
inline bool IsRelayed(const net::Stream* stream) { return dynamic_cast<const Conn*>(stream) != nullptr; }

struct StreamDialOptions {
  // Bounds connect, TLS and upgrade; the connection itself lives as long as the dial's context.
  std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout;
  // Null: the process-wide default client TLS context.
  net::TlsContextPtr tls;
};

// Opens the WebSocket to endpoint_url with the given headers (no subprotocol, no compression,
// redirects never followed) and returns it as a Conn bound to ctx: the connection is aborted when
// ctx ends, also after the caller has let go of ctx. Errors are the WebSocket client's,
// unchanged. connection_id is only recorded.
boost::asio::awaitable<Result<std::shared_ptr<Conn>>> DialStream(Context ctx, std::string endpoint_url,
                                                                  net::Headers headers, StreamDialOptions options,
                                                                  std::string connection_id = {});

struct DialOptions {
  // The HTTPS client whose TLS settings the handshake uses; none: the process-wide default.
  // Redirects are never followed, whatever the client's policy.
  std::optional<net::HttpClient> client;
  // The clock of the admission check; null: Time::Now.
  std::function<Time()> now;
};

// The Host-side dial: checks the origin (ErrInvalidOrigin), the role (ErrInvalidRole) and the
// admission (credential, connection id and ticket non-empty, now < expires_at <= now + 65 s;
// ErrAdmission) before any network activity, then opens the relay WebSocket within 30 seconds.
// Any handshake failure is ErrNotAdmitted, without its cause. The connection lives as long as ctx.
// The credential is wiped from the copies this function makes.
boost::asio::awaitable<Result<std::shared_ptr<Conn>>> Dial(Context ctx, std::string bridge_url, std::string role,
                                                            std::string credential, Offer offer,
                                                            DialOptions options = {});

// Hands relayed connections from dial tasks to the server's accept loop, without buffering.
// Deliver and Accept run on the executor's thread (the event loop). Close may come from any task,
// and also from another thread: the listener counts as closed at once, waiting tasks are woken on
// the event loop.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static std::shared_ptr<Listener> New(boost::asio::any_io_executor ex);

  // Waits until Accept takes conn (success), the listener closes or ctx ends. In the last two
  // cases conn is closed and the result is net::ErrClosed or ctx's error; a closed listener
  // answers at once. Ownership of conn passes to the server only on success. The closing of a
  // refused conn (its closing handshake) runs as a task of its own, so Deliver never waits for it.
  boost::asio::awaitable<Error> Deliver(Context ctx, std::shared_ptr<net::Stream> conn);

  // Waits for a delivered connection; net::ErrClosed once the listener is closed.
  boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Accept();

  // Closes the listener once and for all; connections already accepted stay open. Always succeeds.
  Error Close();

  bool Closed() const;

  // Not used by the system; always "relay".
  std::string Address() const { return "relay"; }

  struct State;
  explicit Listener(boost::asio::any_io_executor ex);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexil::relay

template <>
inline constexpr auto vexil::json::kFields<vexil::relay::Offer> = vexil::json::Fields(
    vexil::json::Field("connection_id", &vexil::relay::Offer::connection_id),
    vexil::json::Field("ticket", &vexil::relay::Offer::ticket),
    vexil::json::Field("expires_at", &vexil::relay::Offer::expires_at));
