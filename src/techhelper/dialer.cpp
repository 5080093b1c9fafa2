#include "techhelper/dialer.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "relay/relay.hpp"

namespace vexil::techhelper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Result<std::string> relayEndpoint(std::string_view bridge_url) {
  Result<std::string> url = relay::EndpointURL(bridge_url, relay::kRoleTechnician);
  if (!url) return ErrInvalidOrigin;
  return url;
}

RelayDialer::RelayDialer(asio::any_io_executor ex, std::string endpoint, EmitFunc emit, DialerOptions options)
    : ex_(std::move(ex)), endpoint_(std::move(endpoint)), emit_(std::move(emit)), options_(std::move(options)) {}

void RelayDialer::deliver(const std::string& id, RelayTicket ticket) {
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    SecureWipe(ticket.ticket);
    return;
  }
  // A full queue means an answer is already there: the repeat is dropped.
  RelayTicket copy = ticket;
  if (!it->second.TrySend(std::move(copy))) SecureWipe(ticket.ticket);
  SecureWipe(ticket.ticket);
}

asio::awaitable<Result<std::shared_ptr<net::Stream>>> RelayDialer::Dial(Context ctx, std::string /*network*/,
                                                                         std::string /*address*/) {
  std::uint8_t raw[16];
  if (Error err = FillRandom(raw)) co_return err;
  const std::string id = encoding::Hex(raw);

  if (pending_.size() >= kMaxPendingTickets) co_return ErrConnectionLimit;
  Channel<RelayTicket> answer(ex_, 1);
  pending_.emplace(id, answer);
  struct Unregister {
    std::map<std::string, Channel<RelayTicket>, std::less<>>& pending;
    const std::string& id;
    ~Unregister() { pending.erase(id); }
  } unregister{pending_, id};

  const json::RawValue payload = *json::RawValue::Parse("{}");
  if (Error err = emit_(kProtocolVersion, kTypeTicketRequest, id, payload)) co_return err;

  const auto waitEnd = std::chrono::steady_clock::now() + options_.ticketWait;
  auto [waitCtx, cancelWait] = WithDeadline(ctx, ex_, waitEnd);
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancelWait};

  std::optional<RelayTicket> ticket;
  if (!waitCtx.Done()) {
    auto raced = co_await (answer.Receive() || waitCtx.Wait());
    if (raced.index() == 0) ticket = std::move(std::get<0>(raced));
  }
  if (!ticket) co_return waitCtx.Err() ? waitCtx.Err() : ErrCanceled;
  struct WipeTicket {
    std::string& secret;
    ~WipeTicket() { SecureWipe(secret); }
  } wipeTicket{ticket->ticket};

  const Time now = options_.now ? options_.now() : Time::Now();
  if (ticket->connection_id.empty() || ticket->ticket.empty() || !ticket->expires_at.After(now)) {
    co_return ErrAdmissionUnavailable;
  }

  const auto left = waitEnd - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero() || ctx.Done()) co_return ErrRelayConnectionFailed;
  relay::StreamDialOptions dial;
  dial.handshake_timeout = left;
  dial.tls = options_.tls;
  net::Headers headers = relay::RequestHeaders(relay::kRoleTechnician, "", ticket->connection_id, ticket->ticket);
  Result<std::shared_ptr<relay::Conn>> conn =
      co_await relay::DialStream(ctx, endpoint_, std::move(headers), std::move(dial), ticket->connection_id);
  // The cause (status, network or TLS failure) is deliberately not passed on.
  if (!conn) co_return ErrRelayConnectionFailed;
  co_return std::shared_ptr<net::Stream>(std::move(*conn));
}

}  // namespace vexil::techhelper
