#include "tools/devbridge/migrations.hpp"

#include "base/json.hpp"
#include "devicechannel/payloads.hpp"
#include "tools/devbridge/device_channel.hpp"

namespace vexil::devbridge {

namespace dc = vexil::devicechannel;

std::string MigrationProofMessage(std::string_view migration_id, std::string_view device_id,
                                  std::string_view bridge_url) {
  std::string text(kMigrationProofContext);
  text.append("\n").append(migration_id).append("\n").append(device_id).append("\n").append(bridge_url);
  return text;
}

std::string IssuerProof(const Enrollments& enrollments, std::string_view mode, std::string_view migration_id,
                        std::string_view device_id, std::string_view bridge_url) {
  if (mode == kProofNone) return {};
  std::string text = MigrationProofMessage(migration_id, device_id, bridge_url);
  // The invalid proof signs a near miss: the same text with a trailing line feed.
  if (mode == kProofInvalid) text.push_back('\n');
  return enrollments.SignGrant(text);
}

bool ValidProofMode(std::string_view mode) {
  return mode == kProofValid || mode == kProofInvalid || mode == kProofNone;
}

namespace {

// A payload record under "payload" of the admin body.
template <class T>
void setPayload(AdminBody& body, const T& payload) {
  Result<std::string> text = json::Encode(payload);
  if (!text) return body.Fail(text.error());
  json::Value parsed;
  if (Error err = json::Decode(*text, parsed)) return body.Fail(err);
  body.Fields()["payload"] = std::move(parsed);
}

}  // namespace

Result<bool> MigrationAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                   const std::set<std::string>& switches, AdminRequest& out) {
  AdminBody body(flags);
  out = AdminRequest{};
  out.method = "POST";
  out.path = std::string(kDeviceMessagesPath);
  body.Text("--device", "device_id", kRequired);
  auto required = [&body](const std::string& flag) {
    std::optional<std::string> v = body.Get(flag);
    if (!v) body.Fail(Errorf("%s is required", flag));
    return v.value_or("");
  };

  if (command == "device-bridge-migrate") {
    body.Fields()["type"] = std::string(dc::kHostBridgeMigrate);
    dc::BridgeMigration m{required("--migration-id"), required("--target-url")};
    setPayload(body, m);
  } else if (command == "device-tenant-transfer") {
    out.path = std::string(kDeviceTenantTransfersPath);
    body.Text("--tenant", "tenant_id", kRequired);
    if (switches.contains("--reject-new")) body.Fields()["reject_new"] = true;
  } else if (command == "device-transport-migrate") {
    body.Fields()["type"] = std::string(dc::kHostTransportMigrate);
    dc::TransportMigration m{required("--migration-id"),
                             body.Get("--target").value_or(std::string(kDefaultTargetTransport))};
    setPayload(body, m);
  } else if (command == "device-transport-proof-ack" || command == "device-transport-confirm") {
    body.Fields()["type"] =
        std::string(command == "device-transport-confirm" ? dc::kHostTransportConfirm : dc::kHostTransportProofAck);
    dc::TransportMigration m{required("--migration-id"), {}};
    setPayload(body, m);
  } else {
    return false;
  }
  return body.Finish(out);
}

}  // namespace vexil::devbridge
