#include "ssh/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace asio = boost::asio;

namespace {

asio::awaitable<Error> authenticate(Transport& t, const ClientConfig& config) {
  Writer req;
  req.Byte(kMsgServiceRequest).String("ssh-userauth");
  t.Post(req.Take());
  for (;;) {
    auto p = co_await t.Read();
    if (!p) co_return p.error();
    const std::uint8_t type = p->payload[0];
    if (type == kMsgServiceAccept) break;
    if (type == kMsgUserauthBanner) continue;
    co_return Errorf("%w: unexpected message %d instead of the service accept", ErrProtocol, static_cast<int>(type));
  }
  Bytes blob = config.key->Public().Wire();
  Writer data(256);
  data.String(t.SessionId()).Byte(kMsgUserauthRequest).String(config.user).String("ssh-connection");
  data.String("publickey").Bool(true).String(kKeyAlgoEd25519).String(blob);
  Bytes signature = config.key->Sign(data.Data());
  Writer w(256);
  w.Byte(kMsgUserauthRequest).String(config.user).String("ssh-connection").String("publickey");
  w.Bool(true).String(kKeyAlgoEd25519).String(blob).String(signature);
  t.Post(w.Take());
  for (;;) {
    auto p = co_await t.Read();
    if (!p) co_return p.error();
    const std::uint8_t type = p->payload[0];
    if (type == kMsgUserauthSuccess) co_return Error{};
    if (type == kMsgUserauthBanner) continue;
    if (type == kMsgUserauthFailure) co_return Errorf("%w: the server refused key %s", ErrAuthFailed, config.key->Public().Fingerprint());
    co_return Errorf("%w: unexpected message %d during authentication", ErrProtocol, static_cast<int>(type));
  }
}

}  // namespace

ClientConnection::ClientConnection(std::shared_ptr<Transport> transport, ConnectionLimits limits)
    : transport_(transport),
      conn_(Connection::New(std::move(transport), limits, false)),
      doneWake_(transport_->GetExecutor()) {}

ClientConnection::~ClientConnection() = default;

asio::awaitable<void> ClientConnection::run(std::shared_ptr<ClientConnection> self) {
  (void)self;  // keeps the connection alive while it runs
  ConnectionHandlers none;  // refuse channel opens and global requests from the server
  runError_ = co_await conn_->Run(std::move(none));
  done_ = true;
  doneWake_.Notify();
}

asio::awaitable<Result<GlobalReply>> ClientConnection::GlobalRequest(std::string name, Bytes payload, bool wantReply) {
  return conn_->SendGlobalRequest(std::move(name), wantReply, std::move(payload));
}

asio::awaitable<Result<std::shared_ptr<Channel>>> ClientConnection::OpenSession() {
  return conn_->OpenChannel("session");
}

asio::awaitable<Result<std::shared_ptr<Channel>>> ClientConnection::OpenChannel(std::string type, Bytes extra) {
  return conn_->OpenChannel(std::move(type), std::move(extra));
}

void ClientConnection::Close() { conn_->Close(); }

asio::awaitable<Error> ClientConnection::Wait() {
  auto self = shared_from_this();
  while (!done_) {
    VEXIL_SSH_RETURN_IF_CANCELLED(ErrCanceled);
    co_await doneWake_.Wait();
  }
  co_return runError_;
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Connect(std::shared_ptr<net::Stream> stream,
                                                                   ClientConfig config, Context ctx) {
  if (!config.key) co_return Error::New("ssh: client needs a private key");
  if (!config.hostKey && !config.checkHostKey) co_return Error::New("ssh: client needs a host key to trust");
  auto seen = std::make_shared<std::optional<PublicKey>>();
  TransportConfig tc;
  tc.server = false;
  tc.identification = config.identification;
  tc.checkHostKey = [pinned = config.hostKey, check = config.checkHostKey, seen](const PublicKey& key) -> Error {
    if (*seen && !(**seen == key)) return Errorf("%w: the host key changed during a key re-exchange", ErrHostKeyMismatch);
    if (pinned) {
      if (!ConstantTimeEqual(pinned->Raw(), key.Raw())) {
        return Errorf("%w: server offered %s, expected %s", ErrHostKeyMismatch, key.Fingerprint(), pinned->Fingerprint());
      }
    } else if (Error e = check(key)) {
      return e;
    }
    *seen = key;
    return {};
  };
  tc.kexAlgorithms = config.transport.kexAlgorithms;
  tc.ciphers = config.transport.ciphers;
  tc.macs = config.transport.macs;
  tc.rekeyBytes = config.transport.rekeyBytes;
  tc.rekeyInterval = config.transport.rekeyInterval;
  auto ex = stream->GetExecutor();
  auto transport = Transport::New(stream, std::move(tc));
  std::weak_ptr<Transport> weak = transport;
  auto reg = ctx.OnDone([ex, weak, ctx] {
    asio::post(ex, [weak, ctx] {
      if (auto t = weak.lock()) t->Close(ctx.Err());
    });
  });
  Error err = co_await transport->Handshake();
  if (!err) err = co_await authenticate(*transport, config);
  reg.Reset();
  if (err) {
    if (ctx.Done()) err = ctx.Err();
    co_await transport->Disconnect(kDisconnectByApplication, err.Message());
    transport->Close(err);
    co_return err;
  }
  std::shared_ptr<ClientConnection> conn(new ClientConnection(transport, config.limits));
  conn->hostKey_ = seen;
  asio::co_spawn(ex, conn->run(conn), asio::detached);
  co_return conn;
}

}  // namespace vexil::ssh
