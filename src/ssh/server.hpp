#pragma once
// The SSH server: handshake and public-key authentication (RFC 4252), then the connection
// protocol with caller hooks. The engine holds no product policy: identification, host key,
// who may log in, which channels open and how requests are answered all come from the caller.
//
//   ServerConfig config;
//   config.identification = "SSH-2.0-VexilHost";
//   config.hostKey = hostKey;
//   config.authorize = [&](const ConnectionInfo& info, const PublicKey& key) -> Result<Permissions> {...};
//   auto conn = co_await ssh::Accept(stream, config, ctx);          // versions, keys, login
//   if (!conn) ...;                                                  // refused or failed
//   ServerHandlers h;
//   h.onSession = [](Context ctx, std::shared_ptr<ServerConnection> c, std::shared_ptr<Channel> ch)
//       -> asio::awaitable<void> { ... };                            // one coroutine per session
//   Error err = co_await (*conn)->Serve(h, ctx);                     // until the connection ends
//
// Serve returns once the connection has ended and every session handler has returned; the
// handlers' context ends with the connection, so they must watch it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"
#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/private_key.hpp"
#include "ssh/public_key.hpp"
#include "ssh/transport.hpp"

namespace vexil::ssh {

inline const Error ErrLoginDeadline = NewSentinel("ssh: login deadline exceeded");
inline const Error ErrTooManyAuthFailures = NewSentinel("ssh: too many authentication failures");

// What is known about a connection while it authenticates.
struct ConnectionInfo {
  std::string user;
  std::string clientVersion;
  std::string serverVersion;
  Bytes sessionId;
  std::string remoteAddress;
};

// The outcome of a successful authorization, kept with the connection for later hooks.
struct Permissions {
  std::map<std::string, std::string> extensions;
  std::shared_ptr<void> data;  // anything the caller wants to keep per connection
};

// Decides whether user may log in with key. An error refuses; its text is not sent to the peer.
using AuthorizeFunc = std::function<Result<Permissions>(const ConnectionInfo& info, const PublicKey& key)>;
// Told about a key offer refused without asking the authorizer: a key of a type the server
// does not take (anything but Ed25519, or an encoding that does not parse), or a signature that
// does not verify; with the key's wire encoding as offered.
using RefusedKeyFunc = std::function<void(const ConnectionInfo& info, std::span<const std::uint8_t> keyWire)>;

// Knobs shared by the server and the client.
struct TransportOptions {
  // Offered, in preference order; empty: all we support.
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  std::uint64_t rekeyBytes = std::uint64_t{1} << 30;
  std::chrono::steady_clock::duration rekeyInterval = std::chrono::hours(1);
};

struct ServerConfig {
  std::string identification = "SSH-2.0-VexilHost";
  std::optional<PrivateKey> hostKey;
  // Asked about every offer of a supported key (a repeated offer of a refused key is asked
  // again; an admitted key is asked once for its probe and the signed request that follows).
  AuthorizeFunc authorize;
  // Told about every such refusal (see RefusedKeyFunc); absent: they are only refused.
  RefusedKeyFunc refusedKey;
  // Failed authentication attempts after which the connection is dropped: every refused key
  // offer (probe or signed), every bad signature and every other method counts. The first
  // "none" probe of a client is free.
  int maxAuthAttempts = 3;
  // Time from connect to successful authentication: long enough for a person to check a host
  // key's fingerprint and answer the client's question (OpenSSH's LoginGraceTime default).
  std::chrono::steady_clock::duration loginDeadline = std::chrono::seconds(120);
  TransportOptions transport;
  ConnectionLimits limits;
};

class ServerConnection;

struct ServerHandlers {
  // Decides about channel opens. Absent: "session" is accepted and every other type refused
  // with reason 3 (unknown channel type) and the text "unknown channel type".
  std::function<ChannelOpenDecision(ServerConnection& conn, std::string_view type, std::span<const std::uint8_t> extra)>
      onChannelOpen;
  // Runs each accepted channel; the engine closes the channel when it returns. Absent: accepted
  // channels are closed at once.
  std::function<boost::asio::awaitable<void>(Context ctx, std::shared_ptr<ServerConnection> conn,
                                             std::shared_ptr<Channel> ch)>
      onSession;
  // Answers global requests, one at a time. Absent: all refused.
  std::function<boost::asio::awaitable<void>(Context ctx, std::shared_ptr<ServerConnection> conn,
                                             std::shared_ptr<GlobalRequest> req)>
      onGlobalRequest;
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // A connection given up without Serve (or after it) is closed.
  ~ServerConnection();
  // Serves the connection with the handlers until it ends (see the file comment).
  boost::asio::awaitable<Error> Serve(ServerHandlers handlers, Context ctx);

  // Ends the connection at once, from any coroutine on the loop.
  void Close();
  // Sends a disconnect message with the reason and closes.
  boost::asio::awaitable<void> Disconnect(std::uint32_t reason, std::string_view description);

  const ConnectionInfo& Info() const { return info_; }
  const std::string& User() const { return info_.user; }
  const std::string& ClientVersion() const { return info_.clientVersion; }
  const PublicKey& Key() const { return key_; }
  const Permissions& Perms() const { return permissions_; }
  Transport& GetTransport() { return *transport_; }
  Connection& GetConnection() { return *conn_; }

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<ServerConnection>>> Accept(std::shared_ptr<net::Stream>,
                                                                                  ServerConfig, Context);
  ServerConnection(std::shared_ptr<Transport> transport, ConnectionInfo info, PublicKey key, Permissions perms,
                   ConnectionLimits limits);
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Connection> conn_;
  ConnectionInfo info_;
  PublicKey key_;
  Permissions permissions_;
};

// Runs the handshake and authentication on stream within the login deadline and ctx. On
// failure the stream is closed.
boost::asio::awaitable<Result<std::shared_ptr<ServerConnection>>> Accept(std::shared_ptr<net::Stream> stream,
                                                                         ServerConfig config, Context ctx);

// Accept, then Serve.
boost::asio::awaitable<Error> ServeConnection(std::shared_ptr<net::Stream> stream, ServerConfig config,
                                              ServerHandlers handlers, Context ctx);

}  // namespace vexil::ssh
