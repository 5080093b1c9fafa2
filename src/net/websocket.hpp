#pragma once
// WebSocket client over TLS (wss only): custom request headers, no subprotocol, no compression,
// one deadline for connect + TLS + upgrade, redirects never followed.
//
//   net::DialOptions opts;
//   opts.headers.Set("Authorization", "Bearer " + token);
//   net::HandshakeResponse answer;
//   Result<std::shared_ptr<net::WebSocket>> ws = co_await net::Dial(ctx, url, opts, &answer);
//   if (!ws && answer.status_code == 401) ...        // or net::HandshakeStatus(ws.error())
//   (*ws)->SetReadLimit(1 << 20);
//   Result<net::Message> m = co_await (*ws)->Read(ctx);
//   co_await (*ws)->Close(net::kCloseNormal, "host stopping");
//
// Operations bound to a Context abort the connection when the context ends (a Beast operation
// cannot be cancelled without ruining the stream); they then return the context's error.
// One Read may be outstanding at a time; Writes are queued in order; Close may be called from
// another coroutine while a Read or Write is outstanding (the pending Read then ends with
// ErrClosed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace vexil::net {

// Close codes (RFC 6455 section 7.4.1).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::uint16_t kCloseInternalError = 1011;

// The server answered the upgrade with something other than 101.
inline const Error ErrBadHandshake = NewSentinel("websocket: bad handshake");
// The peer sent a close frame; PeerClose() has its code and reason.
inline const Error ErrPeerClosed = NewSentinel("websocket: closed by peer");
// An incoming message was longer than the read limit; the connection was closed with 1009.
inline const Error ErrReadLimit = NewSentinel("websocket: read limit exceeded");
// A text message arrived on a binary byte stream.
inline const Error ErrTextMessage = NewSentinel("websocket: unexpected text message in byte stream");

// The HTTP status of a declined upgrade carried by err (from Dial), if any.
std::optional<int> HandshakeStatus(const Error& err);

struct HandshakeResponse {
  int status_code = 0;  // 0: no HTTP answer was received
  std::string reason;
  Headers headers;
  std::string Status() const;  // "403 Forbidden"
};

struct DialOptions {
  Headers headers;  // added to the upgrade request
  // Covers resolve, connect, TLS and the upgrade.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // Null: the process-wide default client context.
  TlsContextPtr tls;
};

enum class MessageType { Text, Binary };

struct Message {
  MessageType type = MessageType::Binary;
  std::string data;
};

struct CloseStatus {
  std::uint16_t code = kCloseNoStatus;
  std::string reason;
};

class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  boost::asio::any_io_executor GetExecutor() const;

  // Largest message Read accepts (default 16 MiB; 0: no limit). A longer message makes Read
  // close the connection with 1009 and fail with ErrReadLimit. The byte-stream view has no limit.
  void SetReadLimit(std::size_t bytes);

  // Reads one whole message. A close from the peer gives an error that Is ErrPeerClosed, with
  // Go-style text "websocket: close 1008 (policy violation): reason".
  boost::asio::awaitable<Result<Message>> Read(Context ctx);

  // Sends one message.
  boost::asio::awaitable<Error> Write(Context ctx, MessageType type, std::span<const std::uint8_t> data);

  // The closing handshake: sends code and reason and waits (bounded) for the peer's close.
  // Idempotent; a Close while another is running waits for it.
  boost::asio::awaitable<Error> Close(std::uint16_t code, std::string reason);

  // Drops the connection at once, without a closing handshake.
  void Abort();

  // The peer's close frame, once one has arrived.
  std::optional<CloseStatus> PeerClose() const;

  std::string RemoteAddress() const;

  // Byte-stream support (see NewMessageStream): reads part of the current binary message into
  // buffer; a text message gives ErrTextMessage (and a close with 1003), a peer close ErrEOF.
  boost::asio::awaitable<Result<std::size_t>> ReadSomeBinary(std::span<std::uint8_t> buffer);

 private:
  boost::asio::awaitable<void> closeWithin(std::uint16_t code, std::string reason);
  std::unique_ptr<Impl> impl_;
};

// Opens a WebSocket to a wss URL. `ctx` limits the handshake only. A declined upgrade (any status
// other than 101, redirects included) gives an error that Is ErrBadHandshake and carries the
// status for HandshakeStatus; `response`, when given, receives the server's answer.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> Dial(Context ctx, std::string url, DialOptions options,
                                                                HandshakeResponse* response = nullptr);

// A Stream over the binary messages of ws: each Write is one binary message; reads return the
// bytes of successive messages as one stream (a partial read keeps the rest of a message for the
// next read); a text message ends the stream with ErrTextMessage; a close by the peer is ErrEOF.
// Close sends the normal closure. The connection is aborted when `ctx` ends.
std::shared_ptr<Stream> NewMessageStream(std::shared_ptr<WebSocket> ws, Context ctx = Context::Background());

}  // namespace vexil::net
