// The dispatch of incoming device-channel messages: every type's action, with a real grant
// manager holding grants signed by a test issuer key, and callbacks that record what reached them.
#include "devicechannel/controller.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "persistent/store.hpp"
#include "ssh/private_key.hpp"
#include "support/devbridge_co.hpp"

namespace vexil::devicechannel {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kDevice = "dev-1";

struct Signer {
  ssh::PrivateKey key = *ssh::PrivateKey::Generate();

  // An "access.authorize" payload: the grant's exact bytes and their signature.
  std::string SignedGrant(const std::string& grant) const {
    Bytes blob = key.Sign(AsBytes(grant));
    std::string sig = encoding::Base64URL(std::span<const std::uint8_t>(blob.data() + blob.size() - 64, 64));
    return R"({"payload":)" + grant + R"(,"signature":")" + sig + R"("})";
  }
};

std::string grantText(std::string_view lease, std::string_view grant, const std::string& techKey,
                      std::string_view device = kDevice, std::chrono::seconds lifetime = std::chrono::minutes(10)) {
  const Time now = Time::Now();
  return R"({"version":1,"grant_id":")" + std::string(grant) + R"(","lease_id":")" + std::string(lease) +
         R"(","tenant_id":"t-1","device_id":")" + std::string(device) + R"(","technician_id":"tech-1",)" +
         R"("ssh_public_key":")" + techKey + R"(","issued_at":")" + FormatRFC3339Nano(now) +
         R"(","not_before":")" + FormatRFC3339Nano(now) + R"(","expires_at":")" +
         FormatRFC3339Nano(now.Add(lifetime)) + R"("})";
}

Message message(std::string_view type, std::string_view payload = {}) {
  json::RawValue raw;
  if (!payload.empty()) raw = *json::RawValue::Parse(payload);
  Result<Message> m = New(type, "b-1", raw, Time::Now());
  EXPECT_TRUE(m.ok());
  return *m;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = access::Manager::New(std::string(kDevice), signer_.key.Public().Raw());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    grants_ = *m;
    controller_.Grants = grants_;
  }

  Error handle(const Message& m) {
    Error result = Errorf("not run");
    testing::RunCo(io_, [&]() -> asio::awaitable<void> { result = co_await controller_.Handle(ctx_, m); }());
    return result;
  }

  // Applies a fresh grant for techKey_ under lease L-1.
  void activate(std::string_view lease = "L-1", std::string_view grant = "G-1") {
    Error err = handle(message(kAccessAuthorize, signer_.SignedGrant(grantText(lease, grant, techKey_))));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(grants_->Current().has_value());
  }

  asio::io_context io_;
  Context ctx_ = Context::Background();
  Signer signer_;
  std::string techKey_ = ssh::PrivateKey::Generate()->Public().AuthorizedKey();
  std::shared_ptr<access::Manager> grants_;
  Controller controller_;
};

TEST_F(ControllerTest, MessagesWithoutActionChangeNothing) {
  activate();
  const std::vector<Message> quiet = {
      message(kProtocolError, R"({"error":"anything","nested":{"a":[1,2,3]}})"),
      message(kProtocolError, R"("just a string")"),
      message(kProtocolError),
      message(kDeviceRegistered, R"({"device_id":"other"})"),
      message(kDeviceHeartbeatAck),
      message(kHostBridgeMigrationResult, R"({"migration_id":"m"})"),
      message(kDeviceResumed, R"({"x":1})"),  // no OnResumed installed
      message(kHostHealthAck, R"({"version":"1.0.0"})"),  // no OnHealthAcknowledged
  };
  for (const Message& m : quiet) {
    SCOPED_TRACE(m.type + " " + m.payload.Text());
    EXPECT_FALSE(handle(m));
    EXPECT_EQ(grants_->Current()->LeaseID, "L-1");
  }
}

TEST_F(ControllerTest, OutgoingTypesEndTheConnection) {
  for (std::string_view type :
       {kDeviceRegister, kDeviceResume, kDeviceHeartbeat, kHostHealth, kDeviceTransportMigrationResult}) {
    SCOPED_TRACE(type);
    Error err = handle(message(type, R"({"device_id":"dev-1"})"));
    EXPECT_TRUE(Is(err, ErrNotForEnrolledHost));
    EXPECT_EQ(err.Message(), "Bridge sent a message not valid for an enrolled host");
  }
}

TEST_F(ControllerTest, MissingHandlersAndManager) {
  Controller bare;  // no grant manager, no callbacks
  struct Case {
    Message msg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {message(kAccessRevoke, R"({"lease_id":"L"})"), "grant manager is required"},
      {message(kAccessAuthorize, R"({"payload":{},"signature":"x"})"), "grant manager is required"},
      {message(kHostRelayOpen, R"({"connection_id":"c","ticket":"t","expires_at":"2030-01-01T00:00:00Z"})"),
       "Host relay is unavailable"},
      {message(kHostUpdateNotice, R"({"release_id":"r","version":"1.0.1"})"), "Host update coordinator is not configured"},
      {message(kHostBridgeMigrate, R"({"migration_id":"m","target_url":"https://b"})"),
       "Host Bridge migration handler is not configured"},
      {message(kDeviceTenantTransfer, R"({"destination_tenant_id":"t2","device_credential":"c"})"),
       "Host tenant transfer handler is not configured"},
      {message(kHostTransportMigrate, R"({"migration_id":"m"})"), "Host transport migration handler unavailable"},
      {message(kHostTransportConfirm, R"({"migration_id":"m"})"), "Host transport migration handler unavailable"},
      {message(kHostTransportProofAck, R"({"migration_id":"m"})"), "Host transport migration handler unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.type);
    Error result = Errorf("not run");
    testing::RunCo(io_, [&]() -> asio::awaitable<void> { result = co_await bare.Handle(ctx_, c.msg); }());
    EXPECT_EQ(result.Message(), c.want);
  }
  // A device revocation needs neither.
  Error result = Errorf("not run");
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    result = co_await bare.Handle(ctx_, message(kDeviceRevoke, R"({"reason":"r"})"));
  }());
  EXPECT_FALSE(result) << result.Message();
}

TEST_F(ControllerTest, PayloadsThatDoNotDecode) {
  struct Case {
    Message msg;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {message(kHostRelayOpen, R"({"connection_id":"c","ticket":"t","expires_at":"tomorrow"})"),
       "decode host.relay_open payload: "},
      {message(kAccessRevoke, R"({"lease_id":7})"), "decode access.revoke payload: "},
      {message(kDeviceRevoke, "[1]"), "decode device.revoke payload: "},
      {message(kHostHealthAck, R"({"version":false})"), "decode host.health_ack payload: "},
      {message(kHostUpdateNotice, R"({"sha256":1})"), "decode host.update_notice payload: "},
      {message(kHostBridgeMigrate, "1"), "decode host.bridge_migrate payload: "},
      {message(kDeviceTenantTransfer, "[]"), "decode device.tenant_transfer payload: "},
      {message(kHostTailnetMigrate, R"({"auth_key":[]})"), "decode host.tailnet_migrate payload: "},
      {message(kHostTransportMigrate, R"({"migration_id":{}})"), "decode host.transport_migrate payload: "},
      {message(kHostTransportConfirm, "true"), "decode host.transport_confirm payload: "},
      {message(kHostTransportProofAck, R"("x")"), "decode host.transport_proof_ack payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.type);
    Error err = handle(c.msg);
    EXPECT_THAT(err.Message(), StartsWith(c.prefix));
    EXPECT_GT(err.Message().size(), c.prefix.size());  // the decoder's own text follows
  }
  // A payload that did not decode revoked nothing on the way.
  activate();
  EXPECT_TRUE(handle(message(kHostBridgeMigrate, "1")));
  EXPECT_TRUE(grants_->Current().has_value());
}

TEST_F(ControllerTest, AuthorizeAppliesOrRefusesGrants) {
  const std::string wrongKeySig = Signer{}.SignedGrant(grantText("L-1", "G-1", techKey_));
  struct Case {
    std::string name;
    std::string payload;
    const Error* is;  // null: success
    std::string want;
  };
  std::string reindented = grantText("L-1", "G-1", techKey_);
  std::string signedReindented = signer_.SignedGrant(reindented);
  signedReindented.replace(signedReindented.find(R"("grant_id")"), 0, "\n  ");
  const std::vector<Case> cases = {
      {"valid", signer_.SignedGrant(grantText("L-1", "G-1", techKey_)), nullptr, ""},
      {"another issuer", wrongKeySig, &access::ErrInvalidGrant, "invalid signed technician grant"},
      {"re-indented after signing", signedReindented, &access::ErrInvalidGrant, "invalid signed technician grant"},
      {"another device", signer_.SignedGrant(grantText("L-2", "G-2", techKey_, "dev-other")),
       &access::ErrGrantWrongDevice, "grant belongs to another device"},
      {"twenty minutes", signer_.SignedGrant(grantText("L-3", "G-3", techKey_, kDevice, std::chrono::minutes(20))),
       nullptr, ""},
      {"twenty minutes and a second",
       signer_.SignedGrant(grantText("L-4", "G-4", techKey_, kDevice, std::chrono::seconds(20 * 60 + 1))),
       &access::ErrInvalidGrant, "invalid signed technician grant: grant lifetime exceeds the Host policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grants_->RevokeAll();
    Error err = handle(message(kAccessAuthorize, c.payload));
    if (!c.is) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(grants_->Current().has_value());
    } else {
      EXPECT_TRUE(Is(err, *c.is)) << err.Message();
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_FALSE(grants_->Current().has_value());
    }
  }
  // A payload that is no signed grant at all: the decoder's error, not a grant error.
  Error err = handle(message(kAccessAuthorize, R"(["payload"])"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(Is(err, access::ErrInvalidGrant)) << err.Message();
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("decode access.authorize payload")));
}

TEST_F(ControllerTest, RevokeByLeaseOnly) {
  activate("L-1", "G-1");
  // Another lease: recorded, the active grant stays.
  EXPECT_FALSE(handle(message(kAccessRevoke, R"({"lease_id":"L-other"})")));
  ASSERT_TRUE(grants_->Current().has_value());
  EXPECT_TRUE(Is(handle(message(kAccessAuthorize, signer_.SignedGrant(grantText("L-other", "G-9", techKey_)))),
                 access::ErrInvalidGrant));
  EXPECT_EQ(grants_->Current()->LeaseID, "L-1");
  // The active lease: removed.
  EXPECT_FALSE(handle(message(kAccessRevoke, R"({"lease_id":"L-1","reason":"ended"})")));
  EXPECT_FALSE(grants_->Current().has_value());
}

TEST_F(ControllerTest, DeviceRevokeWithdrawsTheGrantThenTellsTheWorker) {
  activate();
  std::vector<std::string> reasons;
  controller_.OnDeviceRevoked = [&](std::string reason) {
    EXPECT_FALSE(grants_->Current().has_value());  // already revoked
    reasons.push_back(reason);
  };
  EXPECT_FALSE(handle(message(kDeviceRevoke, R"({"reason":"device deleted"})")));
  EXPECT_EQ(reasons, std::vector<std::string>{"device deleted"});
  // The same grant replayed afterwards is refused.
  EXPECT_TRUE(Is(handle(message(kAccessAuthorize, signer_.SignedGrant(grantText("L-1", "G-1", techKey_)))),
                 access::ErrInvalidGrant));
}

TEST_F(ControllerTest, MigrationsRevokeEvenWhenTheirHandlerFails) {
  controller_.OnBridgeMigration = [&](Context, BridgeMigration m) -> asio::awaitable<Error> {
    EXPECT_FALSE(grants_->Current().has_value());
    EXPECT_EQ(m.MigrationID, "m-1");
    EXPECT_EQ(m.TargetURL, "https://bridge-2.example");
    co_return Errorf("bridge migration failed");
  };
  controller_.OnTenantTransfer = [&](Context, TenantTransfer t) -> asio::awaitable<Error> {
    EXPECT_FALSE(grants_->Current().has_value());
    EXPECT_EQ(t.DestinationTenantID, "t-2");
    EXPECT_EQ(t.DeviceCredential, "new-secret");
    co_return Errorf("tenant transfer failed");
  };
  activate("L-1", "G-1");
  EXPECT_EQ(handle(message(kHostBridgeMigrate, R"({"migration_id":"m-1","target_url":"https://bridge-2.example"})"))
                .Message(),
            "bridge migration failed");
  EXPECT_FALSE(grants_->Current().has_value());
  activate("L-2", "G-2");
  EXPECT_EQ(handle(message(kDeviceTenantTransfer, R"({"destination_tenant_id":"t-2","device_credential":"new-secret"})"))
                .Message(),
            "tenant transfer failed");
  EXPECT_FALSE(grants_->Current().has_value());
}

TEST_F(ControllerTest, TailnetMigrationIsRefusedAfterDecoding) {
  Error err = handle(message(kHostTailnetMigrate, R"({"auth_key":"tskey-abc"})"));
  EXPECT_TRUE(Is(err, persistent::ErrLegacyTransport)) << err.Message();
  EXPECT_EQ(err.Message(),
            "legacy Tailscale transport is retired in this build; use the migration-capable release to complete "
            "verified relay migration before upgrading");
}

TEST_F(ControllerTest, CallbacksReceiveTheirPayloads) {
  std::vector<std::string> seen;
  auto record = [&](std::string what) -> asio::awaitable<Error> {
    seen.push_back(std::move(what));
    co_return Error{};
  };
  controller_.OnRelayOpen = [&](Context, relay::Offer o) {
    return record("relay " + o.connection_id + " " + o.ticket + " " + FormatRFC3339(o.expires_at));
  };
  controller_.OnTransportMigration = [&](Context, TransportMigration m) {
    return record("migrate " + m.MigrationID + " " + m.TargetTransport);
  };
  controller_.OnTransportConfirm = [&](Context, TransportMigration m) { return record("confirm " + m.MigrationID); };
  controller_.OnTransportProofAck = [&](Context, TransportMigration m) { return record("proof " + m.MigrationID); };
  controller_.OnResumed = [&](Context, Message m) { return record("resumed " + m.message_id); };
  controller_.OnHealthAcknowledged = [&](Context, HealthAck ack) -> asio::awaitable<Error> {
    seen.push_back("health " + ack.ReleaseID + " " + ack.Version + " " + ack.IssuerProof);
    co_return Error{};
  };

  EXPECT_FALSE(handle(message(kHostRelayOpen,
                              R"({"Connection_ID":"c-1","ticket":"t-1","expires_at":"2030-01-01T00:00:00+01:00"})")));
  EXPECT_FALSE(handle(message(kHostTransportMigrate, R"({"migration_id":"m-1","target_transport":"relay-v1"})")));
  EXPECT_FALSE(handle(message(kHostTransportConfirm, R"({"migration_id":"m-2"})")));
  EXPECT_FALSE(handle(message(kHostTransportProofAck, R"({"migration_id":"m-3","unknown":1})")));
  EXPECT_FALSE(handle(message(kDeviceResumed, R"({"device_id":"dev-1"})")));
  EXPECT_FALSE(handle(message(kHostHealthAck, R"({"release_id":"r-1","version":"1.2.3","issuer_proof":"p"})")));
  EXPECT_EQ(seen, (std::vector<std::string>{"relay c-1 t-1 2029-12-31T23:00:00Z", "migrate m-1 relay-v1",
                                            "confirm m-2", "proof m-3", "resumed b-1", "health r-1 1.2.3 p"}));

  // A callback's error is the result.
  controller_.OnTransportConfirm = [](Context, TransportMigration) -> asio::awaitable<Error> {
    co_return Errorf("not now");
  };
  EXPECT_EQ(handle(message(kHostTransportConfirm, R"({"migration_id":"m-2"})")).Message(), "not now");
  controller_.OnHealthAcknowledged = [](Context, HealthAck) -> asio::awaitable<Error> { co_return Errorf("bad proof"); };
  EXPECT_EQ(handle(message(kHostHealthAck, R"({"version":"1.2.3"})")).Message(), "bad proof");
}

TEST_F(ControllerTest, UpdateNoticeRunsOnItsOwnAndNeverFailsTheChannel) {
  auto [updateCtx, endUpdate] = WithCancel(Context::Background());
  bool started = false, finished = false;
  std::vector<std::string> errors;
  UpdateNotice got;
  controller_.OnUpdate = [&, updateCtx = updateCtx](Context, UpdateNotice n) -> asio::awaitable<Error> {
    started = true;
    got = n;
    co_await updateCtx.Wait();  // an update that takes as long as the test wants
    finished = true;
    co_return Errorf("download failed");
  };
  controller_.OnUpdateError = [&](Error err) { errors.push_back(err.Message()); };

  Error result = Errorf("not run");
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    result = co_await controller_.Handle(
        ctx_, message(kHostUpdateNotice,
                      R"({"release_id":"r-2","version":"1.3.0","package_url":"https://x/p.zip","sha256":"ab",)"
                      R"("publisher":"CN=Dev","platform":"linux-x64"})"));
    // Handle has returned while the update still runs.
    EXPECT_FALSE(finished);
    asio::steady_timer yield(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await yield.async_wait(asio::use_awaitable);
    EXPECT_TRUE(started);
    endUpdate();
    while (!finished) {
      yield.expires_after(std::chrono::milliseconds(1));
      co_await yield.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(got.ReleaseID, "r-2");
  EXPECT_EQ(got.Version, "1.3.0");
  EXPECT_EQ(got.Platform, "linux-x64");
  EXPECT_EQ(got.Publisher, "CN=Dev");
  EXPECT_EQ(errors, std::vector<std::string>{"download failed"});
}

}  // namespace
}  // namespace vexil::devicechannel
