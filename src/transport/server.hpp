#pragma once
// The SSH access server. It never listens on a network port: it serves the connections that the
// relay listener hands it, each through our SSH engine, with public-key logins decided by a
// KeyAuthorizer and "session" channels only (exec, the "sftp" subsystem and, in a Rescue
// session, the "vexil-control" subsystem).
//
//   auto server = NewServer(options);
//   co_await (*server)->Serve(ctx, listener);        // until ctx ends or the server is shut down
//   (*server)->CloseConnections();                    // end current sessions, keep serving
//   (*server)->CloseAll();                            // end them and refuse further connections
//
// Everything runs on one event loop; the bulk-close operations may be called from any coroutine
// on it.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/relay.hpp"
#include "ssh/server.hpp"
#include "transport/options.hpp"

namespace vexil::transport {

inline constexpr std::string_view kRescueServerVersion = "SSH-2.0-VexilRescueHost";
inline constexpr std::string_view kEnrolledServerVersion = "SSH-2.0-VexilHost";
inline constexpr int kMaxAuthAttempts = 3;
// From connect to a completed login: time for a person to compare a host key's fingerprint and
// type "yes".
inline constexpr std::chrono::seconds kLoginGraceTime{120};

// The permissions extension under which an admitted key is kept (authorized-keys form).
inline constexpr std::string_view kMaintenanceKeyExtension = "maintenance-key";

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(ServerOptions options, ssh::ServerConfig config);

  // The accept loop (see the file comment).
  boost::asio::awaitable<Error> Serve(Context ctx, std::shared_ptr<relay::Listener> listener);
  // Runs one SSH connection to its end.
  boost::asio::awaitable<Error> HandleConn(Context ctx, std::shared_ptr<net::Stream> conn);

  // Shuts the server down and closes every tracked connection.
  Error CloseAll();
  // Closes every tracked connection; the server keeps accepting.
  Error CloseConnections();
  // Shuts the server down and closes every tracked connection except keep.
  Error CloseOthers(const std::shared_ptr<net::Stream>& keep);

  const ServerOptions& Options() const { return options_; }
  // The SSH engine's settings built from the options.
  const ssh::ServerConfig& Config() const { return config_; }

  // Emits an event when there is a sink.
  void emit(std::string_view component, std::string_view message, std::optional<progress::Fields> fields = {}) const;

 private:
  bool track(const std::shared_ptr<net::Stream>& conn);
  void untrack(const std::shared_ptr<net::Stream>& conn);
  Error closeTracked(bool shutdown, const net::Stream* keep);
  Result<ssh::Permissions> authorize(const ssh::ConnectionInfo& info, const ssh::PublicKey& key);
  // The "public key rejected" event of every refused key offer.
  void rejected(const std::string& user, const std::string& fingerprint) const;
  boost::asio::awaitable<void> answerGlobalRequest(std::shared_ptr<net::Stream> raw,
                                                   std::shared_ptr<ssh::GlobalRequest> req);

  ServerOptions options_;
  ssh::ServerConfig config_;
  std::mutex mu_;
  std::set<std::shared_ptr<net::Stream>> conns_;
  bool shutdown_ = false;
};

// Checks the options ("host key is required", "authorized technician key is required",
// "command runner is required") and builds the server.
Result<std::shared_ptr<Server>> NewServer(ServerOptions options);

// Admits one user name (any when empty) with one key.
class StaticKeyAuthorizer final : public KeyAuthorizer {
 public:
  StaticKeyAuthorizer(std::string user, ssh::PublicKey key) : User(std::move(user)), Key(std::move(key)) {}
  Error Authorize(const std::string& user, const ssh::PublicKey& key, Time now) override;

  std::string User;
  ssh::PublicKey Key;
};

}  // namespace vexil::transport
