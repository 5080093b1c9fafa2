#include "enrolledhost/migrations.hpp"

#include <algorithm>
#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "relay/relay.hpp"
#include "ssh/public_key.hpp"

namespace vexil::enrolledhost {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProofDomain = "vexil-bridge-migration-v1";

// Outgoing message ids: the migration id and what the message reports.
constexpr std::string_view kResultSuffix = "-result";
constexpr std::string_view kProofSuffix = "-proof";
constexpr std::string_view kCommittedSuffix = "-committed";
constexpr std::string_view kStateSuffix = "-state";

}  // namespace

std::string BridgeMigrationProofText(std::string_view migrationID, std::string_view deviceID,
                                     std::string_view bridgeURL) {
  std::string text(kProofDomain);
  text.append("\n").append(migrationID).append("\n").append(deviceID).append("\n").append(bridgeURL);
  return text;
}

bool VerifyBridgeMigrationProof(std::span<const std::uint8_t> issuerKey, std::string_view proof,
                                std::string_view migrationID, std::string_view deviceID, std::string_view bridgeURL) {
  if (proof.empty() || migrationID.empty()) return false;
  Result<ssh::PublicKey> key = ssh::PublicKey::FromRaw(issuerKey);
  if (!key) return false;
  Result<Bytes> signature = encoding::DecodeBase64URL(proof);
  if (!signature) return false;
  const std::string text = BridgeMigrationProofText(migrationID, deviceID, bridgeURL);
  return !key->VerifyRaw(AsBytes(text), *signature);
}

Migrations::Migrations(std::shared_ptr<persistent::Store> store, Hooks hooks, RunRecord record, bool bridgeCandidate,
                       Clock::duration timeout)
    : store_(std::move(store)),
      hooks_(std::move(hooks)),
      record_(std::move(record)),
      bridgeCandidate_(bridgeCandidate),
      started_(Clock::now()) {
  if (bridgeCandidate_) bridgeDeadline_ = started_ + timeout;
  const std::string& phase = record_.transportMigrationPhase;
  if (phase == "candidate" || phase == "restart-verified") transportDeadline_ = started_ + timeout;
}

void Migrations::emit(std::string_view stage, std::string_view message) const {
  if (hooks_.events != nullptr) hooks_.events->Event(stage, message, std::nullopt);
}

asio::awaitable<Error> Migrations::sendTransportResult(Context ctx, std::string id, std::string transport,
                                                       std::string phase, std::string_view idSuffix) {
  const devicechannel::TransportMigrationResult result{id, std::move(transport), std::move(phase)};
  Result<devicechannel::Message> m =
      devicechannel::New("device.transport_migration_result", id + std::string(idSuffix), result, Time::Now());
  if (!m) co_return m.error();
  co_return co_await hooks_.send(std::move(ctx), std::move(*m));
}

asio::awaitable<Error> Migrations::OnBridgeMigration(Context, devicechannel::BridgeMigration m) {
  if (Error err = store_->BeginBridgeMigration(m.MigrationID, m.TargetURL)) co_return err;
  emit("bridge-migration", "candidate Bridge endpoint staged");
  co_return ErrBridgeMigrationRestart;
}

asio::awaitable<Error> Migrations::OnTenantTransfer(Context, devicechannel::TenantTransfer t) {
  Result<Bytes> credential = encoding::DecodeBase64URL(t.DeviceCredential);
  if (!credential || credential->empty()) co_return Error::New("Bridge sent an invalid tenant transfer credential");
  Error err = store_->BeginTenantTransfer(t.DestinationTenantID, *credential);
  SecureWipe(*credential);
  if (err) co_return err;
  emit("tenant-transfer", "destination credential staged");
  co_return ErrTenantTransferRestart;
}

asio::awaitable<Error> Migrations::OnTransportMigration(Context, devicechannel::TransportMigration m) {
  if (m.TargetTransport != persistent::kTransportRelay) co_return Error::New("unsupported transport candidate");
  if (Error err = store_->BeginTransportMigration(m.MigrationID)) co_return err;
  co_return ErrTransportMigrationRestart;
}

asio::awaitable<Error> Migrations::OnTransportProofAck(Context, devicechannel::TransportMigration m) {
  Result<persistent::Enrollment> e = store_->Load();
  if (!e) co_return e.error();
  e->Wipe();
  if (m.MigrationID.empty() || e->state.TransportMigrationID != m.MigrationID ||
      e->state.TransportMigrationPhase != "ssh-verified") {
    co_return Error::New("no matching transport proof awaiting acknowledgement");
  }
  // The restart on the relay is the next proof.
  co_return ErrTransportMigrationRestart;
}

asio::awaitable<Error> Migrations::OnTransportConfirm(Context ctx, devicechannel::TransportMigration m) {
  if (Error err = store_->CommitTransportMigration(m.MigrationID)) co_return err;
  transportDeadline_.reset();
  co_return co_await sendTransportResult(std::move(ctx), m.MigrationID, std::string(persistent::kTransportRelay),
                                         "relay-verified", kCommittedSuffix);
}

asio::awaitable<Error> Migrations::OnHealthAcknowledged(Context ctx, const devicechannel::HealthAck& ack,
                                                        std::string_view bridgeURL) {
  if (!bridgeCandidate_) co_return Error{};
  if (!VerifyBridgeMigrationProof(record_.grantIssuerPublicKey, ack.IssuerProof, record_.bridgeMigrationID,
                                  record_.deviceID, bridgeURL)) {
    (void)store_->RollbackBridgeMigration("issuer_proof_invalid");
    co_return ErrBridgeMigrationRestart;
  }
  Result<persistent::Store::BridgeCommit> commit = store_->CommitBridgeMigration();
  if (!commit) co_return commit.error();
  // Proven: later acknowledgements of this run have nothing left to prove.
  bridgeCandidate_ = false;
  if (commit->committed) {
    const devicechannel::BridgeMigrationResult result{commit->migrationID, "direct", std::string(bridgeURL), {}};
    Result<devicechannel::Message> m = devicechannel::New(
        "host.bridge_migration_result", commit->migrationID + std::string(kResultSuffix), result, Time::Now());
    if (!m) co_return m.error();
    // A report not delivered now goes out after the next resumed session.
    if (Error sent = co_await hooks_.send(ctx, std::move(*m)); !sent) {
      (void)store_->ClearBridgeMigrationReport(commit->migrationID);
    }
    bridgeDeadline_.reset();
    emit("bridge-migration", "candidate Bridge endpoint committed");
    hooks_.observe("migration", "succeeded", Clock::now() - started_, "ok");
  }
  co_return Error{};
}

asio::awaitable<Error> Migrations::OnResumed(Context ctx) {
  if (!record_.transportMigrationID.empty()) {
    Result<persistent::Enrollment> e = store_->Load();
    if (!e) co_return e.error();
    e->Wipe();
    Error err = co_await sendTransportResult(ctx, record_.transportMigrationID, record_.effectiveTransport,
                                             e->state.TransportMigrationPhase, kStateSuffix);
    if (err) co_return err;
  }
  // A session resumed on the destination's credential proves it.
  if (Error err = store_->CommitTenantTransfer()) co_return err;
  Result<std::optional<persistent::Store::BridgeReport>> report = store_->BridgeMigrationReport();
  if (!report) co_return report.error();
  if (*report) {
    const persistent::Store::BridgeReport& r = **report;
    const devicechannel::BridgeMigrationResult result{r.id, r.status, r.bridgeURL, r.errorCode};
    Result<devicechannel::Message> m =
        devicechannel::New("host.bridge_migration_result", r.id + std::string(kResultSuffix), result, Time::Now());
    if (!m) co_return m.error();
    if (Error err = co_await hooks_.send(ctx, std::move(*m))) co_return err;
    if (Error err = store_->ClearBridgeMigrationReport(r.id)) co_return err;
  }
  co_return Error{};
}

bool Migrations::CanTransportProbe(const std::shared_ptr<net::Stream>& conn) const {
  return record_.transportMigrationPhase == "candidate" && std::dynamic_pointer_cast<relay::Conn>(conn) != nullptr;
}

Error Migrations::OnTransportProbe(Context ctx) {
  if (record_.transportMigrationPhase != "candidate") return Error::New("no relay candidate");
  if (Error err = store_->ConfirmTransportSSH(record_.transportMigrationID)) return err;
  // Unsent, the Bridge still learns the phase from the next resume.
  hooks_.spawn([](Migrations* self, Context c, std::string id) -> asio::awaitable<void> {
    (void)co_await self->sendTransportResult(std::move(c), id, std::string(persistent::kTransportRelay),
                                             "ssh-verified", kProofSuffix);
  }(this, std::move(ctx), record_.transportMigrationID));
  return {};
}

Error Migrations::OnCredentialRejected(const Error& channelErr) {
  Result<bool> tenant = store_->RollbackTenantTransfer();
  if (!tenant) return Join(channelErr, tenant.error());
  if (*tenant) {
    emit("tenant-transfer", "candidate rejected; previous credential restored");
    return ErrTenantTransferRestart;
  }
  Result<bool> bridge = store_->RollbackBridgeMigration("credential_rejected");
  if (!bridge) return Join(channelErr, bridge.error());
  if (*bridge) return ErrBridgeMigrationRestart;
  return channelErr;
}

std::optional<Migrations::Clock::time_point> Migrations::NextDeadline() const {
  if (bridgeDeadline_ && transportDeadline_) return std::min(*bridgeDeadline_, *transportDeadline_);
  return bridgeDeadline_ ? bridgeDeadline_ : transportDeadline_;
}

Error Migrations::BridgeTimedOut() {
  bridgeDeadline_.reset();
  Result<bool> rolledBack = store_->RollbackBridgeMigration("health_timeout");
  if (!rolledBack) return rolledBack.error();
  if (!*rolledBack) return {};
  emit("bridge-migration", "candidate timed out; previous endpoint restored");
  hooks_.observe("migration", "recovered", Clock::now() - started_, "fallback");
  return ErrBridgeMigrationRestart;
}

Error Migrations::TransportTimedOut() {
  transportDeadline_.reset();
  if (Error err = store_->RollbackTransportMigration()) return err;
  return ErrTransportMigrationRestart;
}

}  // namespace vexil::enrolledhost
