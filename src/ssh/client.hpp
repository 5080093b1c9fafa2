#pragma once
// A small SSH client on the same engine: pinned host key, one Ed25519 user key, global
// requests, session channels.
//
//   ClientConfig config;
//   config.user = "vexil";
//   config.key = userKey;
//   config.hostKey = pinnedHostKey;                       // or config.checkHostKey
//   auto conn = co_await ssh::Connect(stream, config, ctx);
//   auto reply = co_await (*conn)->GlobalRequest("probe@example.com", {}, true);
//   auto ch = co_await (*conn)->OpenSession();
//   co_await (*ch)->Exec("uname -a");
//   ... (*ch)->Read(buffer) until net::ErrEOF; (*ch)->WaitClosed(); (*ch)->ExitStatus();
//   (*conn)->Close();
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"
#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/private_key.hpp"
#include "ssh/public_key.hpp"
#include "ssh/server.hpp"
#include "ssh/transport.hpp"

namespace vexil::ssh {

inline const Error ErrAuthFailed = NewSentinel("ssh: unable to authenticate");

struct ClientConfig {
  std::string identification = "SSH-2.0-VexilClient";
  std::string user;
  std::optional<PrivateKey> key;
  // The server's host key must equal this one ...
  std::optional<PublicKey> hostKey;
  // ... or, when hostKey is not set, pass this check.
  std::function<Error(const PublicKey&)> checkHostKey;
  TransportOptions transport;
  ConnectionLimits limits;
};

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ~ClientConnection();

  boost::asio::awaitable<Result<GlobalReply>> GlobalRequest(std::string name, Bytes payload, bool wantReply);
  boost::asio::awaitable<Result<std::shared_ptr<Channel>>> OpenSession();
  boost::asio::awaitable<Result<std::shared_ptr<Channel>>> OpenChannel(std::string type, Bytes extra = {});

  // Ends the connection at once. The connection keeps itself alive (and runs) until it is
  // closed or the server ends it: dropping the last handle does not close it.
  void Close();
  // Completes when the connection has ended; its error (empty for an orderly end).
  boost::asio::awaitable<Error> Wait();

  const std::string& ServerVersion() const { return transport_->PeerVersion(); }
  const PublicKey& HostKey() const { return **hostKey_; }
  Transport& GetTransport() { return *transport_; }

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Connect(std::shared_ptr<net::Stream>,
                                                                                    ClientConfig, Context);
  ClientConnection(std::shared_ptr<Transport> transport, ConnectionLimits limits);
  boost::asio::awaitable<void> run(std::shared_ptr<ClientConnection> self);

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<std::optional<PublicKey>> hostKey_;
  bool done_ = false;
  Error runError_;
  Notifier doneWake_;
};

// Connects over stream: handshake, host key check, public-key login. The context bounds the
// whole handshake; afterwards the connection runs until Close or the peer ends it. On failure
// the stream is closed.
boost::asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Connect(std::shared_ptr<net::Stream> stream,
                                                                          ClientConfig config, Context ctx);

}  // namespace vexil::ssh
