// The development Bridge's admin command line for the device and Rescue channels and releases: each
// command's method, path and JSON body, and the flags each one requires.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/devbridge/device_channel.hpp"
#include "tools/devbridge/releases.hpp"
#include "tools/devbridge/rescue_channel.hpp"

namespace vexil::devbridge {
namespace {

TEST(DeviceAdminRequest, CommandsAndTheirRequests) {
  struct Case {
    std::string command;
    std::map<std::string, std::string> flags;
    std::set<std::string> switches;
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"device-channels", {}, {}, "GET", "/admin/v1/device-channels", ""},
      {"device-grant",
       {{"--device", "d1"}, {"--tech-key", "ssh-ed25519 AAAA t"}, {"--lifetime", "60"}, {"--fault", "too-long"}},
       {},
       "POST",
       "/admin/v1/device-channel/grants",
       R"({"device_id":"d1","fault":"too-long","lifetime_seconds":60,"ssh_public_key":"ssh-ed25519 AAAA t"})"},
      {"device-revoke", {{"--device", "d1"}, {"--lease", "L"}}, {}, "POST", "/admin/v1/device-channel/revocations",
       R"({"device_id":"d1","lease_id":"L"})"},
      {"device-revoke", {{"--device", "d1"}, {"--reason", "gone"}}, {"--whole-device"}, "POST",
       "/admin/v1/device-channel/revocations", R"({"device":true,"device_id":"d1","reason":"gone"})"},
      {"device-send", {{"--device", "d1"}, {"--type", "x.y"}, {"--payload", R"({"b":1,"a":[true]})"}, {"--version", "2"}},
       {}, "POST", "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"a":[true],"b":1},"type":"x.y","version":2})"},
      {"device-update", {{"--device", "d1"}, {"--payload", R"({"version":"1.2.3"})"}}, {}, "POST",
       "/admin/v1/device-channel/messages", R"({"device_id":"d1","payload":{"version":"1.2.3"},"type":"host.update_notice"})"},
      {"device-update",
       {{"--device", "d1"}, {"--release", "r-2"}, {"--package-url", "https://x/p"}, {"--manifest-url", ""}},
       {},
       "POST",
       "/admin/v1/device-channel/update-notices",
       R"({"device_id":"d1","manifest_url":"","package_url":"https://x/p","release_id":"r-2"})"},
      {"device-health-ack", {{"--device", "d1"}, {"--version", "1.2.3"}, {"--release-id", "r"}}, {}, "POST",
       "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"release_id":"r","version":"1.2.3"},"type":"host.health_ack"})"},
      {"device-protocol-error", {{"--device", "d1"}}, {}, "POST", "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","type":"protocol.error"})"},
      {"device-relay-tickets", {{"--device", "d1"}, {"--ttl", "30"}}, {}, "POST",
       "/admin/v1/device-channel/relay-tickets", R"({"device_id":"d1","ttl_seconds":30})"},
      {"device-offer", {{"--device", "d1"}}, {}, "POST", "/admin/v1/device-channel/offers", R"({"device_id":"d1"})"},
      {"device-credential", {{"--device", "d1"}, {"--accept", "off"}}, {}, "POST",
       "/admin/v1/device-channel/credentials", R"({"accepted":false,"device_id":"d1"})"},
      {"device-settings", {{"--device", "d1"}, {"--health-ack", "off"}}, {}, "POST",
       "/admin/v1/device-channel/settings", R"({"device_id":"d1","health_ack":false})"},
      {"device-settings", {{"--device", "d1"}, {"--health-ack-version", "1.2.4"}}, {}, "POST",
       "/admin/v1/device-channel/settings", R"({"device_id":"d1","health_ack_version":"1.2.4"})"},
      {"device-refuse", {{"--status", "503"}, {"--count", "2"}}, {}, "POST", "/admin/v1/device-channel/refusals",
       R"({"count":2,"status":503})"},
      {"device-settings", {{"--device", "d1"}, {"--migration-proof", "invalid"}, {"--transport-auto", "on"}}, {},
       "POST", "/admin/v1/device-channel/settings",
       R"({"device_id":"d1","migration_proof":"invalid","transport_auto":true})"},
      {"device-bridge-migrate", {{"--device", "d1"}, {"--migration-id", "m1"}, {"--target-url", "https://b:1"}}, {},
       "POST", "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"migration_id":"m1","target_url":"https://b:1"},"type":"host.bridge_migrate"})"},
      {"device-tenant-transfer", {{"--device", "d1"}, {"--tenant", "t2"}}, {}, "POST",
       "/admin/v1/device-channel/tenant-transfers", R"({"device_id":"d1","tenant_id":"t2"})"},
      {"device-tenant-transfer", {{"--device", "d1"}, {"--tenant", "t2"}}, {"--reject-new"}, "POST",
       "/admin/v1/device-channel/tenant-transfers", R"({"device_id":"d1","reject_new":true,"tenant_id":"t2"})"},
      {"device-transport-migrate", {{"--device", "d1"}, {"--migration-id", "t1"}}, {}, "POST",
       "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"migration_id":"t1","target_transport":"relay-v1"},)"
       R"("type":"host.transport_migrate"})"},
      {"device-transport-migrate", {{"--device", "d1"}, {"--migration-id", "t1"}, {"--target", ""}}, {}, "POST",
       "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"migration_id":"t1"},"type":"host.transport_migrate"})"},
      {"device-transport-proof-ack", {{"--device", "d1"}, {"--migration-id", "t1"}}, {}, "POST",
       "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"migration_id":"t1"},"type":"host.transport_proof_ack"})"},
      {"device-transport-confirm", {{"--device", "d1"}, {"--migration-id", "t1"}}, {}, "POST",
       "/admin/v1/device-channel/messages",
       R"({"device_id":"d1","payload":{"migration_id":"t1"},"type":"host.transport_confirm"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    AdminRequest out;
    Result<bool> known = DeviceAdminRequest(c.command, c.flags, c.switches, out);
    ASSERT_TRUE(known.ok()) << known.error().Message();
    EXPECT_TRUE(*known);
    EXPECT_EQ(out.method, c.method);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.body, c.body);
  }
}

TEST(DeviceAdminRequest, MissingAndInvalidFlags) {
  struct Case {
    std::string command;
    std::map<std::string, std::string> flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"device-grant", {{"--tech-key", "k"}}, "--device is required"},
      {"device-grant", {{"--device", "d"}}, "--tech-key is required"},
      {"device-send", {{"--device", "d"}}, "--type is required"},
      {"device-send", {{"--device", "d"}, {"--type", "t"}, {"--payload", "{oops"}}, "--payload: "},
      {"device-update", {{"--device", "d"}}, "--payload or --release is required"},
      {"device-credential", {{"--device", "d"}, {"--accept", "maybe"}}, "--accept must be on or off"},
      {"device-refuse", {}, "--status is required"},
      {"device-offer", {{"--device", "d"}, {"--ttl", "soon"}}, R"(--ttl: invalid number "soon")"},
      {"device-settings", {{"--device", "d"}, {"--transport-auto", "yes"}}, "--transport-auto must be on or off"},
      {"device-bridge-migrate", {{"--migration-id", "m"}, {"--target-url", "u"}}, "--device is required"},
      {"device-bridge-migrate", {{"--device", "d"}, {"--target-url", "u"}}, "--migration-id is required"},
      {"device-bridge-migrate", {{"--device", "d"}, {"--migration-id", "m"}}, "--target-url is required"},
      {"device-tenant-transfer", {{"--device", "d"}}, "--tenant is required"},
      {"device-transport-migrate", {{"--device", "d"}}, "--migration-id is required"},
      {"device-transport-proof-ack", {{"--device", "d"}}, "--migration-id is required"},
      {"device-transport-confirm", {{"--device", "d"}}, "--migration-id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.want);
    AdminRequest out;
    Result<bool> known = DeviceAdminRequest(c.command, c.flags, {}, out);
    ASSERT_FALSE(known.ok());
    EXPECT_TRUE(known.error().Message().starts_with(c.want)) << known.error().Message();
  }
  AdminRequest out;
  Result<bool> other = DeviceAdminRequest("rescue-channels", {}, {}, out);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

// A command line and the request it must give, or the refusal it must give (`error`).
struct RequestCase {
  std::string command;
  std::map<std::string, std::string> flags;
  std::string method, path, body, error;
};

// Each case through `build`; then a command of another family is not `build`'s.
void expectRequests(const std::vector<RequestCase>& cases,
                    const std::function<Result<bool>(std::string_view, const std::map<std::string, std::string>&,
                                                     AdminRequest&)>& build,
                    std::string_view foreign) {
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body + c.error);
    AdminRequest out;
    Result<bool> known = build(c.command, c.flags, out);
    if (!c.error.empty()) {
      ASSERT_FALSE(known.ok());
      EXPECT_EQ(known.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(known.ok()) << known.error().Message();
    EXPECT_TRUE(*known);
    EXPECT_EQ(out.method, c.method);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.body, c.body);
  }
  AdminRequest out;
  Result<bool> other = build(foreign, {}, out);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);
}

// The release commands; --dir goes to the Bridge as an absolute path.
TEST(ReleaseAdminRequest, CommandsAndTheirRequests) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::vector<RequestCase> cases = {
      {"publish-release", {{"--dir", "out/./r1"}}, "POST", "/admin/v1/releases",
       R"({"dir":")" + cwd + R"(/out/r1"})", ""},
      {"publish-release", {{"--dir", "/tmp/r1"}}, "POST", "/admin/v1/releases", R"({"dir":"/tmp/r1"})", ""},
      {"releases", {}, "GET", "/admin/v1/releases", "", ""},
      {"release-fault",
       {{"--release", "r1"}, {"--file", "vexil-host"}, {"--mode", "status"}, {"--status", "503"}, {"--count", "2"}},
       "POST",
       "/admin/v1/release-faults",
       R"({"count":2,"file":"vexil-host","mode":"status","release_id":"r1","status":503})",
       ""},
      {"release-fault", {{"--release", "r1"}, {"--file", "vexil-host"}, {"--mode", "corrupt"}}, "POST",
       "/admin/v1/release-faults", R"({"file":"vexil-host","mode":"corrupt","release_id":"r1"})", ""},
      {"clear-release-faults", {}, "DELETE", "/admin/v1/release-faults", "", ""},
      {"publish-release", {}, "", "", "", "--dir is required"},
      {"release-fault", {{"--release", "r1"}, {"--mode", "corrupt"}}, "", "", "", "--file is required"},
      {"release-fault", {{"--release", "r1"}, {"--file", "f"}, {"--mode", "status"}, {"--status", "x"}}, "", "", "",
       R"(--status: invalid number "x")"},
  };
  expectRequests(cases, ReleaseAdminRequest, "device-update");
}

TEST(RescueAdminRequest, CommandsFlagsAndRefusals) {
  const std::vector<RequestCase> cases = {
      {"rescue-channels", {}, "GET", "/admin/v1/rescue/channels", "", ""},
      {"rescue-offer", {{"--session", "s1"}, {"--ttl", "30"}}, "POST", "/admin/v1/rescue/offers",
       R"({"session_id":"s1","ttl_seconds":30})", ""},
      {"rescue-action", {{"--session", "s1"}, {"--action", "revoke"}, {"--count", "2"}}, "POST",
       "/admin/v1/rescue/actions", R"({"action":"revoke","count":2,"session_id":"s1"})", ""},
      {"rescue-refuse", {{"--status", "503"}}, "POST", "/admin/v1/rescue/refusals", R"({"status":503})", ""},
      {"rescue-confirm", {{"--session", "s1"}, {"--confirm", "off"}}, "POST", "/admin/v1/rescue/confirm",
       R"({"confirm":false,"session_id":"s1"})", ""},
      {"rescue-offer", {{"--ttl", "30"}}, "", "", "", "--session is required"},
      {"rescue-offer", {{"--session", "s1"}, {"--ttl", "soon"}}, "", "", "", R"(--ttl: invalid number "soon")"},
      {"rescue-action", {{"--session", "s1"}}, "", "", "", "--action is required"},
      {"rescue-refuse", {{"--count", "1"}}, "", "", "", "--status is required"},
      {"rescue-confirm", {{"--session", "s1"}}, "", "", "", "--confirm must be on or off"},
      {"rescue-confirm", {{"--session", "s1"}, {"--confirm", "yes"}}, "", "", "", "--confirm must be on or off"},
  };
  expectRequests(cases, RescueAdminRequest, "device-channels");
}

}  // namespace
}  // namespace vexil::devbridge
