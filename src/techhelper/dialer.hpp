#pragma once
// The technician side of the relay: for every local connection the helper asks its controller
// for a relay ticket, waits for the answer and opens the technician role of the relay WebSocket.
//
//   RelayDialer dialer(ex, *endpoint, emit);                  // endpoint from relayEndpoint
//   auto conn = co_await dialer.Dial(ctx, "tcp", "vexil-relay");   // writes a ticket request
//   dialer.deliver(requestId, ticket);                         // from the run loop, on an answer
//
// Everything runs on the one event-loop thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"
#include "techhelper/message.hpp"

namespace vexil::techhelper {

inline const Error ErrInvalidOrigin = NewSentinel("relay requires an HTTPS Bridge origin");
inline const Error ErrConnectionLimit = NewSentinel("relay connection limit reached");
inline const Error ErrAdmissionUnavailable = NewSentinel("relay admission unavailable");
inline const Error ErrRelayConnectionFailed = NewSentinel("relay connection failed");

// Ticket requests that may wait for an answer at once.
inline constexpr std::size_t kMaxPendingTickets = 16;
// How long a dial waits for its ticket; the relay handshake shares this limit.
inline constexpr std::chrono::seconds kTicketWait{30};

// The technician relay endpoint of a Bridge origin: "https" (any letter case), a host, no user
// information, query or fragment, else ErrInvalidOrigin; then scheme "wss" and the path without
// trailing "/" followed by "/api/v1/relay/technician".
Result<std::string> relayEndpoint(std::string_view bridge_url);

// Writes one message to the controller: (version, type, request id, payload) -> error.
using EmitFunc = std::function<Error(int version, std::string_view type, std::string_view request_id,
                                     const json::RawValue& payload)>;

// What the proxy dials through. The network and address are not used by the relay dialer.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(Context ctx, std::string network,
                                                                            std::string address) = 0;
};

struct DialerOptions {
  std::chrono::steady_clock::duration ticketWait = kTicketWait;
  // Null: the process-wide default client TLS context.
  net::TlsContextPtr tls;
  // The clock of the ticket expiry check; null: Time::Now.
  std::function<Time()> now;
};

class RelayDialer final : public Dialer {
 public:
  RelayDialer(boost::asio::any_io_executor ex, std::string endpoint, EmitFunc emit, DialerOptions options = {});

  // Asks for a ticket under a fresh request id (32 lower-case hex digits of 16 random bytes),
  // waits for it (ticketWait and ctx; the wait's end is ctx's error, "context deadline exceeded"
  // when the wait runs out), checks it (ErrAdmissionUnavailable) and opens the relay WebSocket
  // within what is left of the wait (any failure: ErrRelayConnectionFailed). With
  // kMaxPendingTickets requests waiting, fails at once with ErrConnectionLimit and writes
  // nothing. The connection returned lives as long as ctx.
  boost::asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(Context ctx, std::string network,
                                                                    std::string address) override;

  // Hands a ticket to the dial waiting under id. Answers for unknown or finished ids, and
  // repeated answers, are dropped.
  void deliver(const std::string& id, RelayTicket ticket);

  std::size_t Pending() const { return pending_.size(); }

 private:
  boost::asio::any_io_executor ex_;
  std::string endpoint_;
  EmitFunc emit_;
  DialerOptions options_;
  std::map<std::string, Channel<RelayTicket>, std::less<>> pending_;
};

}  // namespace vexil::techhelper
