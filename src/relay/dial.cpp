#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/crypto.hpp"
#include "net/websocket.hpp"
#include "relay/relay.hpp"

namespace vexil::relay {

namespace asio = boost::asio;

Conn::Conn(std::shared_ptr<net::Stream> stream, std::string connection_id, Context lifetime)
    : stream_(std::move(stream)), connection_id_(std::move(connection_id)), lifetime_(std::move(lifetime)) {}

asio::any_io_executor Conn::GetExecutor() const { return stream_->GetExecutor(); }

asio::awaitable<Result<std::size_t>> Conn::ReadSome(std::span<std::uint8_t> buffer) {
  return stream_->ReadSome(buffer);
}

asio::awaitable<Error> Conn::Write(std::span<const std::uint8_t> data) { return stream_->Write(data); }

asio::awaitable<Error> Conn::Close() { return stream_->Close(); }

void Conn::Abort() { stream_->Abort(); }

std::string Conn::RemoteAddress() const { return stream_->RemoteAddress(); }

asio::awaitable<Result<std::shared_ptr<Conn>>> DialStream(Context ctx, std::string endpoint_url, net::Headers headers,
                                                           StreamDialOptions options, std::string connection_id) {
  net::DialOptions dial;
  dial.headers = std::move(headers);
  dial.handshake_timeout = options.handshake_timeout;
  dial.tls = std::move(options.tls);
  Result<std::shared_ptr<net::WebSocket>> ws = co_await net::Dial(ctx, std::move(endpoint_url), std::move(dial));
  if (!ws) co_return ws.error();
  // The byte-stream view has no read limit; the connection is aborted when ctx ends, and holds
  // ctx so that the binding outlasts the caller's copies.
  auto conn = std::make_shared<Conn>(net::NewMessageStream(*ws, ctx), std::move(connection_id), ctx);
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Dial(Context ctx, std::string bridge_url, std::string role,
                                                     std::string credential, Offer offer, DialOptions options) {
  struct Wipe {
    std::string& secret;
    ~Wipe() { SecureWipe(secret); }
  } wipe_credential{credential}, wipe_ticket{offer.ticket};

  Result<std::string> endpoint = EndpointURL(bridge_url, role);
  if (!endpoint) co_return endpoint.error();

  const Time now = options.now ? options.now() : Time::Now();
  if (credential.empty() || offer.connection_id.empty() || offer.ticket.empty() || !offer.expires_at.After(now) ||
      offer.expires_at.After(now.Add(kMaxTicketLifetime))) {
    co_return ErrAdmission;
  }

  StreamDialOptions stream_options;
  stream_options.handshake_timeout = kHandshakeTimeout;
  if (options.client) stream_options.tls = options.client->Options().tls;
  net::Headers headers = RequestHeaders(role, credential, offer.connection_id, offer.ticket);
  Result<std::shared_ptr<Conn>> conn = co_await DialStream(ctx, std::move(*endpoint), std::move(headers),
                                                           std::move(stream_options), offer.connection_id);
  // The cause (status, network or TLS failure) is deliberately not passed on.
  if (!conn) co_return ErrNotAdmitted;
  co_return std::move(*conn);
}

}  // namespace vexil::relay
