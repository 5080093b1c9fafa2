#pragma once
// One run's share of the identity migrations: the Bridge's staging requests, the proofs that
// commit a candidate (an issuer-signed health acknowledgement, a resumed session, a relay SSH
// probe and the Bridge's confirmation), the reports back to the Bridge and the two 120-second
// deadlines. The store holds every step (persistent::Store); this object only remembers what the
// run started with.
//
//   Migrations m(store, hooks, record, bridgeCandidate, timeout);
//   controller.OnBridgeMigration = [&](Context c, BridgeMigration b) { return m.OnBridgeMigration(c, b); };
//   ...
//   if (m.BridgeDeadline() && now >= *m.BridgeDeadline()) co_return co_await m.BridgeTimedOut();
//
// Every handler runs on the event loop; the probe hooks are called from an SSH connection's task.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "devicechannel/message.hpp"
#include "devicechannel/payloads.hpp"
#include "net/stream.hpp"
#include "persistent/store.hpp"
#include "progress/event_sink.hpp"

namespace vexil::enrolledhost {

// The Bridge's proof that it accepted a device on a new endpoint: an Ed25519 signature by the
// grant issuer over these bytes, sent as unpadded base64url.
std::string BridgeMigrationProofText(std::string_view migrationID, std::string_view deviceID,
                                     std::string_view bridgeURL);
bool VerifyBridgeMigrationProof(std::span<const std::uint8_t> issuerKey, std::string_view proof,
                                std::string_view migrationID, std::string_view deviceID, std::string_view bridgeURL);

class Migrations {
 public:
  using Clock = std::chrono::steady_clock;
  using SendFunc = std::function<boost::asio::awaitable<Error>(Context, devicechannel::Message)>;
  // (operation, outcome, duration, code): an operational observation with the run's correlation.
  using ObserveFunc = std::function<void(std::string_view, std::string_view, Clock::duration, std::string_view)>;

  struct RunRecord {
    std::string deviceID;
    Bytes grantIssuerPublicKey;
    std::string effectiveTransport;
    std::string transportMigrationID;
    std::string transportMigrationPhase;
    std::string bridgeMigrationID;
  };

  struct Hooks {
    SendFunc send;        // a device-channel message
    ObserveFunc observe;  // an operational observation
    // Starts a task of the run (the run waits for it before it ends).
    std::function<void(boost::asio::awaitable<void>)> spawn;
    progress::EventSink* events = nullptr;  // optional
  };

  Migrations(std::shared_ptr<persistent::Store> store, Hooks hooks, RunRecord record, bool bridgeCandidate,
             Clock::duration timeout);

  // Staging requests: each stages the change and asks for a restart, or refuses (nothing changed).
  boost::asio::awaitable<Error> OnBridgeMigration(Context ctx, devicechannel::BridgeMigration m);
  boost::asio::awaitable<Error> OnTenantTransfer(Context ctx, devicechannel::TenantTransfer t);
  boost::asio::awaitable<Error> OnTransportMigration(Context ctx, devicechannel::TransportMigration m);
  boost::asio::awaitable<Error> OnTransportProofAck(Context ctx, devicechannel::TransportMigration m);
  boost::asio::awaitable<Error> OnTransportConfirm(Context ctx, devicechannel::TransportMigration m);

  // The Bridge part of a health acknowledgement: commits an active endpoint candidate whose proof
  // verifies, rolls it back (and asks for a restart) otherwise. Nil when there is nothing to do.
  boost::asio::awaitable<Error> OnHealthAcknowledged(Context ctx, const devicechannel::HealthAck& ack,
                                                     std::string_view bridgeURL);
  // The migration part of a resumed session: the transport state, the tenant transfer's commit and
  // an undelivered endpoint report.
  boost::asio::awaitable<Error> OnResumed(Context ctx);

  // The SSH server's transport-probe hooks: only a relayed connection during a candidate
  // transport migration may prove it.
  bool CanTransportProbe(const std::shared_ptr<net::Stream>& conn) const;
  // Records the proof and sends the Bridge its report from a task of the run (under ctx).
  Error OnTransportProbe(Context ctx);

  // The Bridge refused the credential: a pending tenant transfer, else an endpoint candidate, is
  // rolled back (a restart request); otherwise the channel error stands.
  Error OnCredentialRejected(const Error& channelErr);

  // The deadlines of the candidates this run started with (disarmed by their proofs).
  std::optional<Clock::time_point> BridgeDeadline() const { return bridgeDeadline_; }
  std::optional<Clock::time_point> TransportDeadline() const { return transportDeadline_; }
  std::optional<Clock::time_point> NextDeadline() const;
  // What a passed deadline does: a restart request or an error, or nil (nothing was rolled back:
  // keep waiting).
  Error BridgeTimedOut();
  Error TransportTimedOut();

 private:
  boost::asio::awaitable<Error> sendTransportResult(Context ctx, std::string id, std::string transport,
                                                    std::string phase, std::string_view idSuffix);
  void emit(std::string_view stage, std::string_view message) const;

  std::shared_ptr<persistent::Store> store_;
  Hooks hooks_;
  RunRecord record_;
  bool bridgeCandidate_;
  Clock::time_point started_;
  std::optional<Clock::time_point> bridgeDeadline_;
  std::optional<Clock::time_point> transportDeadline_;
};

}  // namespace vexil::enrolledhost
