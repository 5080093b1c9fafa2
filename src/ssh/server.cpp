#include "ssh/server.hpp"

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/task_group.hpp"
#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServiceUserauth = "ssh-userauth";
constexpr std::string_view kServiceConnection = "ssh-connection";
constexpr std::string_view kMethodPublicKey = "publickey";
constexpr std::size_t kMaxUserName = 256;

struct AuthOutcome {
  std::string user;
  std::optional<PublicKey> key;
  Permissions permissions;
};

// The data a client signs for "publickey" (RFC 4252 section 7).
Bytes signedAuthData(std::span<const std::uint8_t> sessionId, std::string_view user, std::string_view service,
                     std::string_view algorithm, std::span<const std::uint8_t> keyBlob) {
  Writer w(256);
  w.String(sessionId).Byte(kMsgUserauthRequest).String(user).String(service).String(kMethodPublicKey);
  w.Bool(true).String(algorithm).String(keyBlob);
  return w.Take();
}

asio::awaitable<Result<AuthOutcome>> authenticate(Transport& t, const ServerConfig& config, ConnectionInfo info) {
  int failures = 0;
  bool freeNone = true;
  bool serviceAccepted = false;
  // The last (user, key) the authorizer admitted: a probe and the signed request that follows
  // it ask once. A refusal is not kept: each offer of a refused key is asked about (and
  // reported) again.
  std::string cachedUser;
  Bytes cachedKey;
  std::optional<Permissions> cached;

  for (;;) {
    auto p = co_await t.Read();
    if (!p) co_return p.error();
    Reader r(p->payload);
    const std::uint8_t type = r.Byte();
    if (type == kMsgServiceRequest) {
      auto service = r.StringText();
      // paramiko asks again before each authentication attempt; OpenSSH's server accepts that too.
      if (!r.Ok() || service != kServiceUserauth) {
        Error e = Errorf("ssh: client asked for service %q", service);
        co_await t.Disconnect(kDisconnectServiceNotAvailable, "service not available");
        co_return e;
      }
      serviceAccepted = true;
      Writer w;
      w.Byte(kMsgServiceAccept).String(kServiceUserauth);
      t.Post(w.Take());
      continue;
    }
    if (type != kMsgUserauthRequest || !serviceAccepted) {
      Error e = Errorf("%w: unexpected message %d before authentication", ErrProtocol, static_cast<int>(type));
      co_await t.Disconnect(kDisconnectProtocolError, "unexpected message before authentication");
      co_return e;
    }
    auto user = r.StringText();
    auto service = r.StringText();
    auto method = r.StringText();
    if (!r.Ok()) {
      Error e = Errorf("%w: malformed authentication request", ErrProtocol);
      co_await t.Disconnect(kDisconnectProtocolError, "malformed authentication request");
      co_return e;
    }

    bool counted = true;
    if (method == "none" && freeNone && failures == 0) counted = false;
    freeNone = false;
    if (method == kMethodPublicKey && service == kServiceConnection && user.size() <= kMaxUserName) {
      const bool hasSignature = r.Bool();
      auto algorithm = r.StringText();
      auto blob = r.String();
      auto signature = hasSignature ? r.String() : std::span<const std::uint8_t>();
      if (!r.Ok()) {
        Error e = Errorf("%w: malformed public key authentication request", ErrProtocol);
        co_await t.Disconnect(kDisconnectProtocolError, "malformed authentication request");
        co_return e;
      }
      auto key = PublicKey::ParseWire(blob);
      info.user = std::string(user);
      if (algorithm == kKeyAlgoEd25519 && key) {
        if (!cached || cachedUser != user || cachedKey.size() != blob.size() ||
            !std::equal(blob.begin(), blob.end(), cachedKey.begin())) {
          cached.reset();
          auto answer = config.authorize(info, *key);
          if (answer) {
            cachedUser = info.user;
            cachedKey.assign(blob.begin(), blob.end());
            cached = std::move(*answer);
          }
        }
        if (cached) {
          if (!hasSignature) {
            // The key would do: ask for the signature (RFC 4252 section 7).
            Writer w;
            w.Byte(kMsgUserauthPkOk).String(algorithm).String(blob);
            t.Post(w.Take());
            continue;
          }
          Bytes data = signedAuthData(t.SessionId(), user, service, algorithm, blob);
          if (!key->Verify(data, signature)) {
            t.Post(Bytes{kMsgUserauthSuccess});
            AuthOutcome out;
            out.user = std::string(user);
            out.key = *key;
            out.permissions = std::move(*cached);
            co_return out;
          }
          if (config.refusedKey) config.refusedKey(info, blob);
        }
      } else if (config.refusedKey) {
        config.refusedKey(info, blob);
      }
    }
    if (counted && ++failures >= std::max(config.maxAuthAttempts, 1)) {
      co_await t.Disconnect(kDisconnectNoMoreAuthMethodsAvailable, "too many authentication failures");
      co_return ErrTooManyAuthFailures;
    }
    Writer w;
    w.Byte(kMsgUserauthFailure).NameList({std::string(kMethodPublicKey)}).Bool(false);
    t.Post(w.Take());
  }
}

asio::awaitable<void> runSession(
    const std::function<asio::awaitable<void>(Context, std::shared_ptr<ServerConnection>, std::shared_ptr<Channel>)>& fn,
    Context ctx, std::shared_ptr<ServerConnection> conn, std::shared_ptr<Channel> ch) {
  try {
    co_await fn(ctx, conn, ch);
  } catch (const std::exception&) {
    // The channel is closed below either way.
  }
  ch->CloseNow();
}

}  // namespace

ServerConnection::ServerConnection(std::shared_ptr<Transport> transport, ConnectionInfo info, PublicKey key,
                                   Permissions perms, ConnectionLimits limits)
    : transport_(transport),
      conn_(Connection::New(std::move(transport), limits, true)),
      info_(std::move(info)),
      key_(key),
      permissions_(std::move(perms)) {}

ServerConnection::~ServerConnection() { transport_->Close(ErrConnectionClosed); }

void ServerConnection::Close() { conn_->Close(); }

asio::awaitable<void> ServerConnection::Disconnect(std::uint32_t reason, std::string_view description) {
  co_await transport_->Disconnect(reason, description);
  conn_->Close();
}

asio::awaitable<Error> ServerConnection::Serve(ServerHandlers handlers, Context ctx) {
  auto self = shared_from_this();
  auto ex = transport_->GetExecutor();
  TaskGroup group(ex, ctx);
  ConnectionHandlers h;
  h.onChannelOpen = [&handlers, this](std::string_view type, std::span<const std::uint8_t> extra) {
    if (handlers.onChannelOpen) return handlers.onChannelOpen(*this, type, extra);
    if (type == "session") return ChannelOpenDecision::Accept();
    return ChannelOpenDecision::Reject(kOpenUnknownChannelType, "unknown channel type");
  };
  h.onChannel = [&handlers, &group, self](std::shared_ptr<Channel> ch) {
    if (!handlers.onSession) {
      ch->CloseNow();
      return;
    }
    group.Spawn(runSession(handlers.onSession, group.Ctx(), self, std::move(ch)));
  };
  if (handlers.onGlobalRequest) {
    h.onGlobalRequest = [&handlers, &group, self](std::shared_ptr<GlobalRequest> req) -> asio::awaitable<void> {
      co_await handlers.onGlobalRequest(group.Ctx(), self, std::move(req));
    };
  }
  std::weak_ptr<Connection> weak = conn_;
  auto reg = group.Ctx().OnDone([ex, weak] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Close();
    });
  });
  Error err = co_await conn_->Run(std::move(h));
  reg.Reset();
  group.Cancel();
  (void)co_await group.Wait();
  co_return err;
}

asio::awaitable<Result<std::shared_ptr<ServerConnection>>> Accept(std::shared_ptr<net::Stream> stream,
                                                                  ServerConfig config, Context ctx) {
  if (!config.hostKey) co_return Error::New("ssh: server needs a host key");
  if (!config.authorize) co_return Error::New("ssh: server needs an authorization callback");
  TransportConfig tc;
  tc.server = true;
  tc.identification = config.identification;
  tc.hostKey = config.hostKey;
  tc.kexAlgorithms = config.transport.kexAlgorithms;
  tc.ciphers = config.transport.ciphers;
  tc.macs = config.transport.macs;
  tc.rekeyBytes = config.transport.rekeyBytes;
  tc.rekeyInterval = config.transport.rekeyInterval;
  auto ex = stream->GetExecutor();
  auto transport = Transport::New(stream, std::move(tc));
  std::weak_ptr<Transport> weak = transport;

  // Nobody may keep us waiting for a login: the deadline and the context end the stream.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(ex, config.loginDeadline);
  deadline.async_wait([weak, expired](const boost::system::error_code& ec) {
    if (ec) return;
    *expired = true;
    if (auto t = weak.lock()) t->Close(ErrLoginDeadline);
  });
  auto reg = ctx.OnDone([ex, weak, ctx] {
    asio::post(ex, [weak, ctx] {
      if (auto t = weak.lock()) t->Close(ctx.Err());
    });
  });

  ConnectionInfo info;
  info.serverVersion = config.identification;
  info.remoteAddress = stream->RemoteAddress();
  Error err = co_await transport->Handshake();
  Result<AuthOutcome> auth = err ? Result<AuthOutcome>(err) : Result<AuthOutcome>(Error::New("unset"));
  if (!err) {
    info.clientVersion = transport->PeerVersion();
    info.sessionId = transport->SessionId();
    auth = co_await authenticate(*transport, config, info);
    if (!auth) err = auth.error();
  }
  deadline.cancel();
  reg.Reset();
  if (err) {
    if (*expired) {
      err = Errorf("%w", ErrLoginDeadline);
    } else if (ctx.Done()) {
      err = ctx.Err();
    }
    // A goodbye already queued (a protocol error) gets a moment to leave; otherwise one says why.
    co_await transport->Disconnect(kDisconnectProtocolError, err.Message());
    transport->Close(err);
    co_return err;
  }
  info.user = auth->user;
  std::shared_ptr<ServerConnection> conn(
      new ServerConnection(transport, std::move(info), *auth->key, std::move(auth->permissions), config.limits));
  co_return conn;
}

asio::awaitable<Error> ServeConnection(std::shared_ptr<net::Stream> stream, ServerConfig config,
                                       ServerHandlers handlers, Context ctx) {
  auto conn = co_await Accept(std::move(stream), std::move(config), ctx);
  if (!conn) co_return conn.error();
  co_return co_await (*conn)->Serve(std::move(handlers), ctx);
}

}  // namespace vexil::ssh
