// A run's migration handling over a real store: the Bridge's issuer proof, the commit or roll-back
// of an endpoint candidate by a health acknowledgement, the reports of a resumed session, the
// refused credential and the deadlines. Messages to the Bridge are recorded instead of sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/encoding.hpp"
#include "enrolledhost/migrations.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "ssh/private_key.hpp"
#include "support/devbridge_co.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::enrolledhost {
namespace {

namespace asio = boost::asio;

// The bare 64-byte Ed25519 signature inside an SSH signature blob, as unpadded base64url.
std::string proofBy(const ssh::PrivateKey& key, std::string_view text) {
  const Bytes blob = key.Sign(AsBytes(text));
  return encoding::Base64URL(std::span<const std::uint8_t>(blob).last(64));
}

TEST(BridgeMigrationProof, CoversIdDeviceAndURL) {
  const ssh::PrivateKey issuer = *ssh::PrivateKey::Generate();
  const ssh::PrivateKey other = *ssh::PrivateKey::Generate();
  const auto& raw = issuer.Public().Raw();
  EXPECT_EQ(BridgeMigrationProofText("m-1", "d-1", "https://b.example"),
            "vexil-bridge-migration-v1\nm-1\nd-1\nhttps://b.example");
  const std::string good = proofBy(issuer, BridgeMigrationProofText("m-1", "d-1", "https://b.example"));
  struct Case {
    const char* name;
    std::string proof, id, device, url;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"signed by the issuer", good, "m-1", "d-1", "https://b.example", true},
      {"another migration", good, "m-2", "d-1", "https://b.example", false},
      {"another device", good, "m-1", "d-2", "https://b.example", false},
      {"another endpoint", good, "m-1", "d-1", "https://b.example/", false},
      {"another signer", proofBy(other, BridgeMigrationProofText("m-1", "d-1", "https://b.example")), "m-1", "d-1",
       "https://b.example", false},
      {"missing", "", "m-1", "d-1", "https://b.example", false},
      {"padded", good + "==", "m-1", "d-1", "https://b.example", false},
      {"not base64url", "!!" + good, "m-1", "d-1", "https://b.example", false},
      {"truncated", good.substr(0, 40), "m-1", "d-1", "https://b.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyBridgeMigrationProof(raw, c.proof, c.id, c.device, c.url), c.valid);
  }
  EXPECT_FALSE(VerifyBridgeMigrationProof(Bytes(31, 1), good, "m-1", "d-1", "https://b.example"));
}

class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = testing::NewStoreUnder(programData_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    persistent::Enrollment e = testing::SampleEnrollment();
    e.state.GrantIssuerPublicKey = Bytes(issuer_.Public().Raw().begin(), issuer_.Public().Raw().end());
    ASSERT_FALSE(store_->SaveEnrollment(e));
  }

  // A run as the worker starts one: the preparations, then the record.
  std::unique_ptr<Migrations> startRun(std::chrono::steady_clock::duration timeout = std::chrono::seconds(120)) {
    EXPECT_FALSE(store_->PrepareTransportMigration());
    Result<bool> candidate = store_->PrepareBridgeMigration();
    EXPECT_TRUE(candidate);
    persistent::Enrollment e = *store_->Load();
    e.Wipe();
    Migrations::Hooks hooks;
    hooks.send = [this](Context, devicechannel::Message m) -> asio::awaitable<Error> {
      sent_.push_back(m.message_id + " " + std::string(m.payload.Text()));
      co_return sendFails_ ? Error::New("device channel is not connected") : Error{};
    };
    hooks.observe = [this](std::string_view op, std::string_view outcome, auto, std::string_view code) {
      observed_.push_back(std::string(op) + " " + std::string(outcome) + " " + std::string(code));
    };
    hooks.spawn = [this](asio::awaitable<void> task) { testing::RunCo(io_, std::move(task)); };
    const persistent::State& s = e.state;
    return std::make_unique<Migrations>(
        store_, std::move(hooks),
        Migrations::RunRecord{s.DeviceID, s.GrantIssuerPublicKey, s.EffectiveTransport(), s.TransportMigrationID,
                              s.TransportMigrationPhase, s.BridgeMigrationID},
        candidate && *candidate, timeout);
  }

  template <class F>
  Error run(F&& f) {
    Error got;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> { got = co_await f(); }());
    return got;
  }

  persistent::State state() {
    persistent::Enrollment e = *store_->Load();
    e.Wipe();
    return e.state;
  }

  testing::TempProgramData programData_;
  asio::io_context io_;
  std::shared_ptr<persistent::Store> store_;
  const ssh::PrivateKey issuer_ = *ssh::PrivateKey::Generate();
  std::vector<std::string> sent_;
  std::vector<std::string> observed_;
  bool sendFails_ = false;
};

TEST_F(MigrationsTest, AHealthAcknowledgementWithAValidProofCommitsTheEndpoint) {
  ASSERT_FALSE(store_->BeginBridgeMigration("bm-1", "https://next.example/"));
  std::unique_ptr<Migrations> m = startRun();
  ASSERT_TRUE(m->BridgeDeadline());
  const std::string url = "https://next.example";
  devicechannel::HealthAck ack{"", "1.0.0", proofBy(issuer_, BridgeMigrationProofText("bm-1", "d-1", url))};
  EXPECT_FALSE(run([&] { return m->OnHealthAcknowledged(Context::Background(), ack, url); }));
  EXPECT_EQ(state().BridgeURL, url);
  EXPECT_EQ(state().BridgeMigrationPhase, "");
  EXPECT_EQ(state().BridgeReportID, "");  // delivered, so cleared
  EXPECT_FALSE(m->BridgeDeadline());
  EXPECT_EQ(sent_, std::vector<std::string>{
                       R"(bm-1-result {"migration_id":"bm-1","status":"direct","bridge_url":"https://next.example"})"});
  EXPECT_EQ(observed_, std::vector<std::string>{"migration succeeded ok"});
  // Later acknowledgements have nothing left to prove.
  devicechannel::HealthAck plain{"", "1.0.0", ""};
  EXPECT_FALSE(run([&] { return m->OnHealthAcknowledged(Context::Background(), plain, url); }));
}

TEST_F(MigrationsTest, AnUndeliveredReportWaitsForTheNextResumedSession) {
  ASSERT_FALSE(store_->BeginBridgeMigration("bm-1", "https://next.example"));
  std::unique_ptr<Migrations> m = startRun();
  // No proof: rolled back, and a restart is asked for.
  devicechannel::HealthAck noProof{"", "1.0.0", ""};
  Error got = run([&] { return m->OnHealthAcknowledged(Context::Background(), noProof, "https://next.example"); });
  EXPECT_TRUE(Is(got, ErrBridgeMigrationRestart)) << got.Message();
  EXPECT_EQ(state().BridgeURL, "https://bridge.example/prefix");
  EXPECT_EQ(state().BridgeReportStatus, "rolled_back");
  EXPECT_EQ(state().BridgeReportError, "issuer_proof_invalid");
  EXPECT_TRUE(sent_.empty());

  // The next run reports it once the session resumes; a failed send keeps it for later.
  std::unique_ptr<Migrations> next = startRun();
  EXPECT_FALSE(next->BridgeDeadline());
  sendFails_ = true;
  EXPECT_TRUE(run([&] { return next->OnResumed(Context::Background()); }));
  EXPECT_EQ(state().BridgeReportID, "bm-1");
  sendFails_ = false;
  sent_.clear();
  EXPECT_FALSE(run([&] { return next->OnResumed(Context::Background()); }));
  EXPECT_EQ(sent_, std::vector<std::string>{R"(bm-1-result {"migration_id":"bm-1","status":"rolled_back",)"
                                            R"("bridge_url":"https://bridge.example/prefix","error_code":"issuer_proof_invalid"})"});
  EXPECT_EQ(state().BridgeReportID, "");
}

TEST_F(MigrationsTest, ARefusedCredentialRestoresThePreviousIdentity) {
  const Error channel = Errorf("%w: Bridge rejected the enrolled device credential", ErrDeviceRevoked);

  // A pending tenant transfer goes first.
  const Bytes next{'n', 'e', 'w'};
  ASSERT_FALSE(store_->BeginTenantTransfer("t-2", next));
  std::unique_ptr<Migrations> m = startRun();
  EXPECT_TRUE(Is(m->OnCredentialRejected(channel), ErrTenantTransferRestart));
  persistent::Enrollment e = *store_->Load();
  EXPECT_EQ(e.state.TenantID, "t-1");
  EXPECT_EQ(e.secrets.DeviceCredential, testing::SampleEnrollment().secrets.DeviceCredential);
  EXPECT_TRUE(e.secrets.PreviousDeviceCredential.empty());
  e.Wipe();

  // Then an endpoint candidate.
  ASSERT_FALSE(store_->BeginBridgeMigration("bm-2", "https://next.example"));
  m = startRun();
  EXPECT_TRUE(Is(m->OnCredentialRejected(channel), ErrBridgeMigrationRestart));
  EXPECT_EQ(state().BridgeURL, "https://bridge.example/prefix");
  EXPECT_EQ(state().BridgeReportError, "credential_rejected");

  // With nothing pending the device stays revoked.
  m = startRun();
  EXPECT_TRUE(SameError(m->OnCredentialRejected(channel), channel));
}

TEST_F(MigrationsTest, DeadlinesRollBackOnlyWhatIsStillUnproven) {
  ASSERT_FALSE(store_->BeginTransportMigration("tm-1"));
  std::unique_ptr<Migrations> m = startRun();
  ASSERT_TRUE(m->TransportDeadline());
  EXPECT_FALSE(m->BridgeDeadline());
  EXPECT_EQ(m->NextDeadline(), m->TransportDeadline());
  EXPECT_TRUE(Is(m->TransportTimedOut(), ErrTransportMigrationRestart));
  EXPECT_EQ(state().TransportMigrationPhase, "rolled-back");
  EXPECT_FALSE(m->NextDeadline());

  ASSERT_FALSE(store_->BeginBridgeMigration("bm-3", "https://next.example"));
  m = startRun();
  ASSERT_TRUE(m->BridgeDeadline());
  EXPECT_TRUE(Is(m->BridgeTimedOut(), ErrBridgeMigrationRestart));
  EXPECT_EQ(state().BridgeReportError, "health_timeout");
  EXPECT_EQ(observed_, std::vector<std::string>{"migration recovered fallback"});
  // A second expiry finds nothing to roll back: the run goes on.
  EXPECT_FALSE(m->BridgeTimedOut());
}

TEST_F(MigrationsTest, StagingRequestsRefuseWhatTheyCannotStage) {
  std::unique_ptr<Migrations> m = startRun();
  const persistent::State before = state();
  devicechannel::TenantTransfer bad{"t-2", "not base64url!"};
  EXPECT_EQ(run([&] { return m->OnTenantTransfer(Context::Background(), bad); }).Message(),
            "Bridge sent an invalid tenant transfer credential");
  devicechannel::TenantTransfer empty{"t-2", ""};
  EXPECT_EQ(run([&] { return m->OnTenantTransfer(Context::Background(), empty); }).Message(),
            "Bridge sent an invalid tenant transfer credential");
  devicechannel::TransportMigration other{"tm-1", "tailscale-v1"};
  EXPECT_EQ(run([&] { return m->OnTransportMigration(Context::Background(), other); }).Message(),
            "unsupported transport candidate");
  devicechannel::BridgeMigration http{"bm-1", "http://next.example"};
  EXPECT_EQ(run([&] { return m->OnBridgeMigration(Context::Background(), http); }).Message(),
            "candidate Bridge endpoint must be an absolute HTTPS URL without credentials, query, or fragment");
  devicechannel::TransportMigration ack{"tm-1", ""};
  EXPECT_EQ(run([&] { return m->OnTransportProofAck(Context::Background(), ack); }).Message(),
            "no matching transport proof awaiting acknowledgement");
  EXPECT_EQ(m->OnTransportProbe(Context::Background()).Message(), "no relay candidate");
  EXPECT_EQ(state(), before);

  devicechannel::TenantTransfer good{"t-2", encoding::Base64URL(AsBytes("new-credential"))};
  EXPECT_TRUE(Is(run([&] { return m->OnTenantTransfer(Context::Background(), good); }), ErrTenantTransferRestart));
  persistent::Enrollment e = *store_->Load();
  EXPECT_EQ(e.state.TenantID, "t-2");
  EXPECT_EQ(std::string(e.secrets.DeviceCredential.begin(), e.secrets.DeviceCredential.end()), "new-credential");
  e.Wipe();
  // Proven by the next resumed session.
  m = startRun();
  EXPECT_FALSE(run([&] { return m->OnResumed(Context::Background()); }));
  e = *store_->Load();
  EXPECT_TRUE(e.secrets.PreviousDeviceCredential.empty());
  EXPECT_EQ(e.secrets.PreviousTenantID, "");
  e.Wipe();
}

}  // namespace
}  // namespace vexil::enrolledhost
