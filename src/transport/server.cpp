#include "transport/server.hpp"

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/crypto.hpp"
#include "relay/probe.hpp"
#include "transport/session.hpp"

namespace vexil::transport {

namespace asio = boost::asio;

Result<std::shared_ptr<Server>> NewServer(ServerOptions options) {
  if (!options.HostKey) return Error::New("host key is required");
  if (!options.Authorizer) return Error::New("authorized technician key is required");
  if (!options.Runner) return Error::New("command runner is required");
  ssh::ServerConfig config;
  config.identification = options.ServerVersion.empty() ? std::string(kRescueServerVersion) : options.ServerVersion;
  config.hostKey = options.HostKey;
  config.maxAuthAttempts = kMaxAuthAttempts;
  config.loginDeadline = kLoginGraceTime;
  auto server = std::make_shared<Server>(std::move(options), std::move(config));
  return server;
}

Server::Server(ServerOptions options, ssh::ServerConfig config)
    : options_(std::move(options)), config_(std::move(config)) {
  // The callback outlives no connection of this server, and connections hold the server.
  config_.authorize = [this](const ssh::ConnectionInfo& info, const ssh::PublicKey& key) {
    return authorize(info, key);
  };
  // A key of a type we do not take, or one whose signature does not verify, is refused like
  // any other key.
  config_.refusedKey = [this](const ssh::ConnectionInfo& info, std::span<const std::uint8_t> wire) {
    rejected(info.user, ssh::FingerprintOf(wire));
  };
}

void Server::rejected(const std::string& user, const std::string& fingerprint) const {
  emit("ssh", "public key rejected", progress::Fields{{"user", user}, {"fingerprint", fingerprint}});
}

void Server::emit(std::string_view component, std::string_view message, std::optional<progress::Fields> fields) const {
  if (options_.Events) options_.Events->Event(component, message, fields);
}

Result<ssh::Permissions> Server::authorize(const ssh::ConnectionInfo& info, const ssh::PublicKey& key) {
  const std::string fingerprint = key.Fingerprint();
  Error err = options_.Authorizer->Authorize(info.user, key, Time::Now());
  if (err) {
    rejected(info.user, fingerprint);
    // The authorizer's reason stays here: the peer learns nothing about it.
    return Errorf("public key %s is not authorized", fingerprint);
  }
  emit("ssh", "public key accepted", progress::Fields{{"user", info.user}, {"fingerprint", fingerprint}});
  ssh::Permissions permissions;
  permissions.extensions[std::string(kMaintenanceKeyExtension)] = key.AuthorizedKey();
  return permissions;
}

bool Server::track(const std::shared_ptr<net::Stream>& conn) {
  std::lock_guard lock(mu_);
  if (shutdown_) return false;
  conns_.insert(conn);
  return true;
}

void Server::untrack(const std::shared_ptr<net::Stream>& conn) {
  std::lock_guard lock(mu_);
  conns_.erase(conn);
}

Error Server::closeTracked(bool shutdown, const net::Stream* keep) {
  std::vector<std::shared_ptr<net::Stream>> closing;
  {
    std::lock_guard lock(mu_);
    if (shutdown) shutdown_ = true;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->get() == keep) {
        ++it;
        continue;
      }
      closing.push_back(*it);
      it = conns_.erase(it);
    }
  }
  // Closing ends the connection at once: its SSH session sees the end of its stream, its
  // session contexts end and the commands they run are killed. Aborting cannot fail.
  for (auto& conn : closing) conn->Abort();
  return {};
}

Error Server::CloseAll() { return closeTracked(true, nullptr); }
Error Server::CloseConnections() { return closeTracked(false, nullptr); }
Error Server::CloseOthers(const std::shared_ptr<net::Stream>& keep) { return closeTracked(true, keep.get()); }

asio::awaitable<Error> Server::Serve(Context ctx, std::shared_ptr<relay::Listener> listener) {
  auto ex = co_await asio::this_coro::executor;
  auto watcher = ctx.OnDone([ex, listener] { asio::post(ex, [listener] { (void)listener->Close(); }); });
  struct CloseOnReturn {
    std::shared_ptr<relay::Listener> listener;
    ~CloseOnReturn() { (void)listener->Close(); }
  } closeOnReturn{listener};

  auto self = shared_from_this();
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      bool shutdown;
      {
        std::lock_guard lock(mu_);
        shutdown = shutdown_;
      }
      if (ctx.Done() || shutdown) co_return Error();
      co_return Errorf("accept: %w", accepted.error());
    }
    std::shared_ptr<net::Stream> conn = std::move(*accepted);
    if (!track(conn)) {
      conn->Abort();
      co_return Error();
    }
    asio::co_spawn(
        ex,
        [self, ctx, conn]() -> asio::awaitable<void> {
          Error err = co_await self->HandleConn(ctx, conn);
          if (err) self->emit("ssh", "connection ended with error: " + err.Message());
          self->untrack(conn);
        },
        asio::detached);
  }
}

asio::awaitable<void> Server::answerGlobalRequest(std::shared_ptr<net::Stream> raw,
                                                  std::shared_ptr<ssh::GlobalRequest> req) {
  if (req->name == relay::kTransportProbeRequest && req->wantReply && req->payload.empty() &&
      options_.OnTransportProbe && options_.CanTransportProbe && options_.CanTransportProbe(raw)) {
    if (req->Reply(true)) (void)options_.OnTransportProbe(raw);
    co_return;
  }
  if (req->wantReply) req->Reply(false);
}

asio::awaitable<Error> Server::HandleConn(Context ctx, std::shared_ptr<net::Stream> conn) {
  auto accepted = co_await ssh::Accept(conn, config_, ctx);
  if (!accepted) {
    emit("ssh", "handshake rejected", progress::Fields{{"error", accepted.error().Message()}});
    conn->Abort();
    co_return accepted.error();
  }
  std::shared_ptr<ssh::ServerConnection> session = std::move(*accepted);
  emit("ssh", "technician session authenticated", progress::Fields{{"client", session->ClientVersion()}});

  auto [connCtx, cancel] = WithCancel(ctx);
  ConnectionContext cc{connCtx, conn, std::nullopt};
  if (options_.Maintenance) {
    const auto& extensions = session->Perms().extensions;
    auto line = extensions.find(std::string(kMaintenanceKeyExtension));
    auto key = line == extensions.end() ? Result<ssh::PublicKey>(Error::New("missing"))
                                        : ssh::PublicKey::ParseAuthorizedKey(line->second);
    if (!key) {
      cancel();
      session->Close();
      conn->Abort();
      co_return Error::New("maintenance session authorization key unavailable");
    }
    cc.maintenance = MaintenanceAuthorization{session->User(), *key};
  }

  auto self = shared_from_this();
  ssh::ServerHandlers handlers;
  handlers.onChannelOpen = [](ssh::ServerConnection&, std::string_view type, std::span<const std::uint8_t>) {
    if (type == "session") return ssh::ChannelOpenDecision::Accept();
    return ssh::ChannelOpenDecision::Reject(ssh::kOpenUnknownChannelType, "only session channels are supported");
  };
  handlers.onSession = [self, cc](Context sessionCtx, std::shared_ptr<ssh::ServerConnection>,
                                  std::shared_ptr<ssh::Channel> ch) -> asio::awaitable<void> {
    ConnectionContext channelCC = cc;
    channelCC.ctx = sessionCtx;
    co_await serveSession(self, std::move(channelCC), std::move(ch));
  };
  handlers.onGlobalRequest = [self, conn](Context, std::shared_ptr<ssh::ServerConnection>,
                                          std::shared_ptr<ssh::GlobalRequest> req) -> asio::awaitable<void> {
    co_await self->answerGlobalRequest(conn, std::move(req));
  };
  // The connection's end is its normal end, whatever ended it.
  (void)co_await session->Serve(std::move(handlers), connCtx);
  cancel();
  session->Close();
  conn->Abort();
  co_return Error();
}

Error StaticKeyAuthorizer::Authorize(const std::string& user, const ssh::PublicKey& key, Time) {
  if (!User.empty() && User != user) return Errorf("ssh user %q is not allowed", user);
  const Bytes offered = key.Wire();
  const Bytes allowed = Key.Wire();
  if (offered.size() == allowed.size() && ConstantTimeEqual(offered, allowed)) return {};
  return Errorf("public key %s is not authorized", key.Fingerprint());
}

}  // namespace vexil::transport
