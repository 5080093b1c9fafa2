#pragma once
// The enrolled Host's identity on disk: host.json (the readable State, indented JSON) and
// credentials.bin (the Secrets as compact JSON sealed by the machine protector), both directly
// in the Host root. Every change rewrites both files atomically, the secrets first: a crash
// between the two leaves the new credentials.bin beside the old host.json, and Load then gives
// the old state with the new secrets (the credential's tenant wins), a valid record.
//
//   auto store = persistent::NewStoreWithGuards(persistent::DefaultRoot(), platform::MachineProtector(),
//                                               platform::SecureNode, platform::VerifyNode);
//   Result<persistent::Enrollment> e = (*store)->Load();
//   if (!e && Is(e.error(), persistent::ErrNotEnrolled)) ...   // no enrollment at all
//   Error err = (*store)->SaveEnrollment(enrollment);
//
// Secrets in memory belong to the caller: call Enrollment::Wipe when the record is done with.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"

namespace vexil::persistent {

inline const Error ErrNotEnrolled = NewSentinel("Vexil Host is not enrolled");
inline const Error ErrLegacyTransport = NewSentinel(
    "legacy Tailscale transport is retired in this build; use the migration-capable release to complete "
    "verified relay migration before upgrading");

inline constexpr std::string_view kTransportRelay = "relay-v1";
inline constexpr std::string_view kTransportTailscale = "tailscale-v1";  // retired
inline constexpr std::int64_t kStateVersion = 2;

inline constexpr std::string_view kStateFileName = "host.json";
inline constexpr std::string_view kCredentialsFileName = "credentials.bin";
inline constexpr std::string_view kTempSuffix = ".new";
// Both files are small; anything larger is not ours.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

using Protector = platform::Protector;

// host.json, keys in this order.
struct State {
  std::string ActiveTransport;  // empty counts as the retired "tailscale-v1"
  std::string CandidateTransport;
  std::string PreviousTransport;
  std::string TransportMigrationID;
  std::string TransportMigrationPhase;
  std::int64_t Version = 0;  // written as 2
  std::string DeviceID;
  std::string TenantID;
  std::string BridgeURL;
  Bytes GrantIssuerPublicKey;  // 32 bytes
  std::string HostVersion;
  std::string DisplayName;
  Time RegisteredAt;
  std::string PreviousBridgeURL;
  std::string PendingBridgeURL;
  std::string BridgeMigrationID;
  std::string BridgeMigrationPhase;
  std::string BridgeReportID;
  std::string BridgeReportStatus;
  std::string BridgeReportError;

  // ActiveTransport, or "tailscale-v1" when it is empty.
  std::string EffectiveTransport() const;

  friend bool operator==(const State&, const State&) = default;
};

// The plaintext of credentials.bin, keys in this order.
struct Secrets {
  Bytes DeviceCredential;
  std::string CredentialTenantID;
  Bytes TailnetAuthKey;         // retired transport; kept as found
  Bytes PendingTailnetAuthKey;  // retired transport; kept as found
  std::string TailnetMigrationPhase;
  Bytes HostKeySeed;  // 32 bytes
  Bytes PreviousDeviceCredential;
  std::string PreviousTenantID;

  // Overwrites every secret with zeros and empties it.
  void Wipe();

  friend bool operator==(const Secrets&, const Secrets&) = default;
};

struct Enrollment {
  State state;
  Secrets secrets;

  // Nil when this build may run the relay transport for the record; ErrLegacyTransport or
  // "unsupported Host transport" otherwise.
  Error RequireRelayRuntime() const;
  void Wipe() { secrets.Wipe(); }

  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// $ProgramData/Vexil/Host; without ProgramData the fixed installation root of the platform
// ("C:\ProgramData\Vexil\Host" on Windows, "/var/lib/Vexil/Host" on Linux).
std::string DefaultRoot();

// The validation rules; the first failure wins.
Error validate(const Enrollment& e);
// A transport migration is under way (staged up to restart-verified).
bool transportPending(const State& s);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The cleaned root path.
  const std::string& Root() const { return root_; }

  // Reads, unseals, reconciles and validates both files. No host.json: ErrNotEnrolled.
  Result<Enrollment> Load();
  // Validates and writes both files (credentials.bin first). credential_tenant_id defaults to
  // tenant_id; version is written as 2.
  Error SaveEnrollment(const Enrollment& e);
  // Deletes the whole root tree (platform::RemoveTree: links in it are deleted, never followed);
  // refuses ".", a file-system root and any root whose last element is not "Host" (in any letter
  // case).
  Error Remove();

  // Identity migrations. Each operation loads the record and, when it changes anything, saves it
  // whole; the Bridge's request only stages a change, the next run's Prepare* makes it the
  // candidate, a proof commits it and anything else rolls it back. At most one migration is
  // pending at a time.

  // Bridge endpoint: staged → (Prepare) candidate → Commit, or Rollback to the previous URL with a
  // report of the outcome for the Bridge.
  Error BeginBridgeMigration(std::string_view migrationID, std::string_view targetURL);
  // True when a staged endpoint has just become the active candidate; a candidate left by an
  // earlier run (a restart before the proof) is rolled back instead.
  Result<bool> PrepareBridgeMigration();
  struct BridgeCommit {
    std::string migrationID;
    bool committed = false;
  };
  Result<BridgeCommit> CommitBridgeMigration();
  Result<bool> RollbackBridgeMigration(std::string_view reason);
  struct BridgeReport {
    std::string id;
    std::string status;  // "direct" or "rolled_back"
    std::string bridgeURL;
    std::string errorCode;
  };
  // The outcome not yet delivered to the Bridge, if any.
  Result<std::optional<BridgeReport>> BridgeMigrationReport();
  Error ClearBridgeMigrationReport(std::string_view reportID);

  // Tenant transfer: the destination's credential is active at once, the previous one is kept
  // until a resumed session proves the new one (Commit) or the Bridge rejects it (Rollback).
  Error BeginTenantTransfer(std::string_view destinationTenant, std::span<const std::uint8_t> credential);
  Error CommitTenantTransfer();
  Result<bool> RollbackTenantTransfer();

  // Transport: staged → (Prepare) candidate → ssh-verified → (Prepare) restart-verified →
  // relay-verified; a restart in candidate or restart-verified rolls back.
  Error BeginTransportMigration(std::string_view migrationID);
  Error PrepareTransportMigration();
  Error ConfirmTransportSSH(std::string_view migrationID);
  Error CommitTransportMigration(std::string_view migrationID);
  Error RollbackTransportMigration();

  // Tests only: told of every durable step of each file a save writes (crash tests stop the
  // process there). Production never sets one.
  void SetWriteStepHook(platform::WriteStepHook hook);

 private:
  friend Result<std::shared_ptr<Store>> NewStoreWithGuards(std::string root, std::shared_ptr<Protector> protector,
                                                           platform::NodeGuard secure, platform::NodeGuard verify);
  Store(std::string root, std::shared_ptr<Protector> protector, platform::NodeGuard secure,
        platform::NodeGuard verify);
  Error ensureRoot();
  Error writeAtomic(std::string_view name, std::span<const std::uint8_t> data);
  // Loads the record, lets change edit it (Result: whether it changed anything) and saves it when
  // it did; one update runs at a time.
  Error update(const std::function<Result<bool>(Enrollment&)>& change);

  std::mutex updateMu_;  // taken before mu_, never after it
  std::mutex mu_;
  const std::string root_;
  const std::shared_ptr<Protector> protector_;
  const platform::NodeGuard secure_;
  const platform::NodeGuard verify_;
  platform::WriteStepHook stepHook_;
};

// Fails with "root, protector, and ACL guards are required" for a blank root or a missing
// protector or guard. Touches nothing on disk.
Result<std::shared_ptr<Store>> NewStoreWithGuards(std::string root, std::shared_ptr<Protector> protector,
                                                  platform::NodeGuard secure, platform::NodeGuard verify);

}  // namespace vexil::persistent

template <>
inline constexpr auto vexil::json::kFields<vexil::persistent::State> = [] {
  using S = vexil::persistent::State;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(
      Field("active_transport", &S::ActiveTransport, kOmitEmpty),
      Field("candidate_transport", &S::CandidateTransport, kOmitEmpty),
      Field("previous_transport", &S::PreviousTransport, kOmitEmpty),
      Field("transport_migration_id", &S::TransportMigrationID, kOmitEmpty),
      Field("transport_migration_phase", &S::TransportMigrationPhase, kOmitEmpty),
      Field("version", &S::Version), Field("device_id", &S::DeviceID), Field("tenant_id", &S::TenantID),
      Field("bridge_url", &S::BridgeURL), Field("grant_issuer_public_key", &S::GrantIssuerPublicKey),
      Field("host_version", &S::HostVersion), Field("display_name", &S::DisplayName, kOmitEmpty),
      Field("registered_at", &S::RegisteredAt), Field("previous_bridge_url", &S::PreviousBridgeURL, kOmitEmpty),
      Field("pending_bridge_url", &S::PendingBridgeURL, kOmitEmpty),
      Field("bridge_migration_id", &S::BridgeMigrationID, kOmitEmpty),
      Field("bridge_migration_phase", &S::BridgeMigrationPhase, kOmitEmpty),
      Field("bridge_report_id", &S::BridgeReportID, kOmitEmpty),
      Field("bridge_report_status", &S::BridgeReportStatus, kOmitEmpty),
      Field("bridge_report_error", &S::BridgeReportError, kOmitEmpty));
}();

template <>
inline constexpr auto vexil::json::kFields<vexil::persistent::Secrets> = [] {
  using S = vexil::persistent::Secrets;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(
      Field("device_credential", &S::DeviceCredential),
      Field("credential_tenant_id", &S::CredentialTenantID, kOmitEmpty),
      Field("tailnet_auth_key", &S::TailnetAuthKey, kOmitEmpty),
      Field("pending_tailnet_auth_key", &S::PendingTailnetAuthKey, kOmitEmpty),
      Field("tailnet_migration_phase", &S::TailnetMigrationPhase, kOmitEmpty),
      Field("host_key_seed", &S::HostKeySeed),
      Field("previous_device_credential", &S::PreviousDeviceCredential, kOmitEmpty),
      Field("previous_tenant_id", &S::PreviousTenantID, kOmitEmpty));
}();
