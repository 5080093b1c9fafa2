#pragma once
// The device channel's message types and payload records, both directions.
//
//   Result<Message> m = devicechannel::New(kHostHealth, id, Health{deviceID, version, {}, "healthy", url}, now);
//   Result<Revoke> r = devicechannel::DecodePayload<Revoke>(incoming);     // lenient JSON
//
// | type                                | dir | payload                   | on receipt (Controller)                 |
// |-------------------------------------|-----|---------------------------|-----------------------------------------|
// | "device.register"                   | out | none defined              | never sent; refused when received       |
// | "device.registered"                 | in  | ignored                   | nothing                                 |
// | "device.resume"                     | out | Resume (client.hpp)       | first message of every connection       |
// | "device.resumed"                    | in  | the whole message         | OnResumed                               |
// | "device.heartbeat"                  | out | Heartbeat (client.hpp)    | every heartbeat interval                |
// | "device.heartbeat_ack"              | in  | ignored                   | nothing                                 |
// | "protocol.error"                    | in  | ignored                   | nothing                                 |
// | "host.health"                       | out | Health                    | sent by the worker after a resume       |
// | "host.health_ack"                   | in  | HealthAck                 | OnHealthAcknowledged                    |
// | "access.authorize"                  | in  | access::SignedGrant       | grant Manager Apply                     |
// | "access.revoke"                     | in  | Revoke                    | grant Manager Revoke                    |
// | "device.revoke"                     | in  | DeviceRevoke              | RevokeAll, OnDeviceRevoked              |
// | "device.tenant_transfer"            | in  | TenantTransfer            | RevokeAll, OnTenantTransfer             |
// | "host.bridge_migrate"               | in  | BridgeMigration           | RevokeAll, OnBridgeMigration            |
// | "host.bridge_migration_result"      | out | BridgeMigrationResult     | ignored when received                   |
// | "host.tailnet_migrate"              | in  | TailnetMigration          | decoded, then ErrLegacyTransport        |
// | "host.transport_migrate"            | in  | TransportMigration        | OnTransportMigration                    |
// | "host.transport_confirm"            | in  | TransportMigration        | OnTransportConfirm                      |
// | "host.transport_proof_ack"          | in  | TransportMigration        | OnTransportProofAck                     |
// | "device.transport_migration_result" | out | TransportMigrationResult  | refused when received                   |
// | "host.update_notice"                | in  | UpdateNotice              | OnUpdate, in a task of its own          |
// | "host.relay_open"                   | in  | relay::Offer              | OnRelayOpen                             |
//
// Every record decodes leniently (unknown members ignored, names matched without regard to
// letter case); members marked "omitted when empty" are left out on output.
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace vexil::devicechannel {

inline constexpr std::string_view kDeviceRegister = "device.register";
inline constexpr std::string_view kDeviceRegistered = "device.registered";
inline constexpr std::string_view kDeviceResume = "device.resume";
inline constexpr std::string_view kDeviceResumed = "device.resumed";
inline constexpr std::string_view kDeviceHeartbeat = "device.heartbeat";
inline constexpr std::string_view kDeviceHeartbeatAck = "device.heartbeat_ack";
inline constexpr std::string_view kProtocolError = "protocol.error";
inline constexpr std::string_view kHostHealth = "host.health";
inline constexpr std::string_view kHostHealthAck = "host.health_ack";
inline constexpr std::string_view kAccessAuthorize = "access.authorize";
inline constexpr std::string_view kAccessRevoke = "access.revoke";
inline constexpr std::string_view kDeviceRevoke = "device.revoke";
inline constexpr std::string_view kDeviceTenantTransfer = "device.tenant_transfer";
inline constexpr std::string_view kHostBridgeMigrate = "host.bridge_migrate";
inline constexpr std::string_view kHostBridgeMigrationResult = "host.bridge_migration_result";
inline constexpr std::string_view kHostTailnetMigrate = "host.tailnet_migrate";
inline constexpr std::string_view kHostTransportMigrate = "host.transport_migrate";
inline constexpr std::string_view kHostTransportConfirm = "host.transport_confirm";
inline constexpr std::string_view kHostTransportProofAck = "host.transport_proof_ack";
inline constexpr std::string_view kDeviceTransportMigrationResult = "device.transport_migration_result";
inline constexpr std::string_view kHostUpdateNotice = "host.update_notice";
inline constexpr std::string_view kHostRelayOpen = "host.relay_open";

// "host.health" (out): the worker reports "healthy" after a resume.
struct Health {
  std::string DeviceID;
  std::string HostVersion;
  std::string ReleaseID;  // omitted when empty
  std::string Status;
  std::string BridgeURL;  // omitted when empty
};

// "host.health_ack" (in).
struct HealthAck {
  std::string ReleaseID;  // omitted when empty
  std::string Version;
  std::string IssuerProof;  // omitted when empty
};

// "access.revoke" (in): withdraws the active grant when lease (and grant, when given) match.
struct Revoke {
  std::string LeaseID;
  std::string GrantID;  // omitted when empty
  std::string Reason;   // omitted when empty
};

// "device.revoke" (in).
struct DeviceRevoke {
  std::string Reason;
};

// "device.tenant_transfer" (in). DeviceCredential is a new device secret: wiped when the record
// ends.
struct TenantTransfer {
  std::string DestinationTenantID;
  std::string DeviceCredential;

  ~TenantTransfer() { SecureWipe(DeviceCredential); }
};

// "host.bridge_migrate" (in).
struct BridgeMigration {
  std::string MigrationID;
  std::string TargetURL;
};

// "host.bridge_migration_result" (out).
struct BridgeMigrationResult {
  std::string MigrationID;
  std::string Status;
  std::string BridgeURL;
  std::string ErrorCode;  // omitted when empty
};

// "host.tailnet_migrate" (in): a credential of the retired Tailscale transport, never used.
struct TailnetMigration {
  std::string AuthKey;

  ~TailnetMigration() { SecureWipe(AuthKey); }
};

// "host.transport_migrate", "host.transport_confirm", "host.transport_proof_ack" (in).
struct TransportMigration {
  std::string MigrationID;
  std::string TargetTransport;  // omitted when empty
};

// "device.transport_migration_result" (out).
struct TransportMigrationResult {
  std::string MigrationID;
  std::string ActiveTransport;
  std::string Phase;
};

// "host.update_notice" (in): a release the update manager may apply.
struct UpdateNotice {
  std::string Platform;         // omitted when empty
  std::string SignatureScheme;  // omitted when empty
  std::string SignatureKeyID;   // omitted when empty
  std::string ManifestURL;      // omitted when empty
  std::string SignatureURL;     // omitted when empty
  std::string ReleaseID;
  std::string Version;
  std::string PackageURL;
  std::string SHA256;
  std::string Publisher;
};

}  // namespace vexil::devicechannel

namespace vexil::json {
template <>
inline constexpr auto kFields<devicechannel::Health> = [] {
  using R = devicechannel::Health;
  return Fields(Field("device_id", &R::DeviceID), Field("host_version", &R::HostVersion),
                Field("release_id", &R::ReleaseID, kOmitEmpty), Field("status", &R::Status),
                Field("bridge_url", &R::BridgeURL, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<devicechannel::HealthAck> = [] {
  using R = devicechannel::HealthAck;
  return Fields(Field("release_id", &R::ReleaseID, kOmitEmpty), Field("version", &R::Version),
                Field("issuer_proof", &R::IssuerProof, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<devicechannel::Revoke> = [] {
  using R = devicechannel::Revoke;
  return Fields(Field("lease_id", &R::LeaseID), Field("grant_id", &R::GrantID, kOmitEmpty),
                Field("reason", &R::Reason, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<devicechannel::DeviceRevoke> =
    Fields(Field("reason", &devicechannel::DeviceRevoke::Reason));
template <>
inline constexpr auto kFields<devicechannel::TenantTransfer> = [] {
  using R = devicechannel::TenantTransfer;
  return Fields(Field("destination_tenant_id", &R::DestinationTenantID),
                Field("device_credential", &R::DeviceCredential));
}();
template <>
inline constexpr auto kFields<devicechannel::BridgeMigration> = [] {
  using R = devicechannel::BridgeMigration;
  return Fields(Field("migration_id", &R::MigrationID), Field("target_url", &R::TargetURL));
}();
template <>
inline constexpr auto kFields<devicechannel::BridgeMigrationResult> = [] {
  using R = devicechannel::BridgeMigrationResult;
  return Fields(Field("migration_id", &R::MigrationID), Field("status", &R::Status),
                Field("bridge_url", &R::BridgeURL), Field("error_code", &R::ErrorCode, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<devicechannel::TailnetMigration> =
    Fields(Field("auth_key", &devicechannel::TailnetMigration::AuthKey));
template <>
inline constexpr auto kFields<devicechannel::TransportMigration> = [] {
  using R = devicechannel::TransportMigration;
  return Fields(Field("migration_id", &R::MigrationID), Field("target_transport", &R::TargetTransport, kOmitEmpty));
}();
template <>
inline constexpr auto kFields<devicechannel::TransportMigrationResult> = [] {
  using R = devicechannel::TransportMigrationResult;
  return Fields(Field("migration_id", &R::MigrationID), Field("active_transport", &R::ActiveTransport),
                Field("phase", &R::Phase));
}();
template <>
inline constexpr auto kFields<devicechannel::UpdateNotice> = [] {
  using R = devicechannel::UpdateNotice;
  return Fields(Field("platform", &R::Platform, kOmitEmpty),
                Field("signature_scheme", &R::SignatureScheme, kOmitEmpty),
                Field("signature_key_id", &R::SignatureKeyID, kOmitEmpty),
                Field("manifest_url", &R::ManifestURL, kOmitEmpty),
                Field("signature_url", &R::SignatureURL, kOmitEmpty), Field("release_id", &R::ReleaseID),
                Field("version", &R::Version), Field("package_url", &R::PackageURL), Field("sha256", &R::SHA256),
                Field("publisher", &R::Publisher));
}();
}  // namespace vexil::json
