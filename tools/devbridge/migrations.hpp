#pragma once
// What the development Bridge adds to the device channel for identity migrations: the issuer
// proof that commits a Bridge endpoint migration, and the admin command lines that start and
// drive migrations.
//
// Issuer proof: when the Bridge acknowledges a "host.health" on a channel whose "device.resume"
// named a Bridge migration, the acknowledgement carries "issuer_proof", the unpadded base64url
// Ed25519 signature of the grant-issuer key over
//   "vexil-bridge-migration-v1\n<migration id>\n<device id>\n<Bridge URL of the channel's origin>"
// (no trailing line feed). A device's `migration_proof` setting chooses it: "valid" (default),
// "invalid" (a signature over the same text with a trailing line feed) or "none" (no proof; the
// acknowledgement is still sent).
//
// Admin commands (flag values by name; each answer says what was sent):
//   device-bridge-migrate --device D --migration-id M --target-url U
//       "host.bridge_migrate" {"migration_id","target_url"}
//   device-tenant-transfer --device D --tenant T [--reject-new]
//       "device.tenant_transfer" {"destination_tenant_id","device_credential"} with a new credential
//       (see Enrollments::StageTenantTransfer); the answer names the tenant, never the credential
//   device-transport-migrate --device D --migration-id M [--target T]
//       "host.transport_migrate" {"migration_id","target_transport"} (target default "relay-v1";
//       "" leaves it out)
//   device-transport-proof-ack | device-transport-confirm --device D --migration-id M
//       "host.transport_proof_ack" | "host.transport_confirm" {"migration_id"}
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tools/devbridge/admin_body.hpp"
#include "tools/devbridge/enrollment.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kMigrationProofContext = "vexil-bridge-migration-v1";

inline constexpr std::string_view kProofValid = "valid";
inline constexpr std::string_view kProofInvalid = "invalid";
inline constexpr std::string_view kProofNone = "none";

inline constexpr std::string_view kDefaultTargetTransport = "relay-v1";
inline constexpr std::string_view kPhaseSSHVerified = "ssh-verified";
inline constexpr std::string_view kPhaseRestartVerified = "restart-verified";

// The signed text of an issuer proof.
std::string MigrationProofMessage(std::string_view migration_id, std::string_view device_id,
                                  std::string_view bridge_url);

// The proof a device with setting `mode` receives; empty for "none".
std::string IssuerProof(const Enrollments& enrollments, std::string_view mode, std::string_view migration_id,
                        std::string_view device_id, std::string_view bridge_url);

bool ValidProofMode(std::string_view mode);

// The migration commands above as admin requests; false for another command.
Result<bool> MigrationAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                   const std::set<std::string>& switches, AdminRequest& out);

}  // namespace vexil::devbridge
