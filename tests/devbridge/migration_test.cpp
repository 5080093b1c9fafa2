// The development Bridge's side of identity migrations, against the real binary with a second
// origin (kernel-picked ports) and a real device channel client: the second origin serves the
// device channel and the Bridge tells the origins apart, health acknowledgements carry an issuer
// proof over the channel's origin (checked here with OpenSSL against the issuer's public key),
// tenant transfers mint a credential that the channel accepts (or refuses with 401), the admin
// commands send exactly the payloads they print, and transport automation answers by itself.
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devicechannel/devbridge_channel_fixture.hpp"
#include "devicechannel/payloads.hpp"
#include "support/run_process.hpp"

namespace vexil::devicechannel {
namespace {

constexpr std::string_view kProofContext = "vexil-bridge-migration-v1";

// Plain Ed25519 over the bytes, written here with OpenSSL rather than taken from the Bridge.
bool verifyEd25519(const std::string& public_key_b64url, const std::string& message, const std::string& proof) {
  Result<Bytes> pub = encoding::DecodeBase64URL(public_key_b64url);
  Result<Bytes> sig = encoding::DecodeBase64URL(proof);
  if (!pub || !sig || pub->size() != 32 || sig->size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = key && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

std::string proofText(const std::string& migration, const std::string& device, const std::string& url) {
  return std::string(kProofContext) + "\n" + migration + "\n" + device + "\n" + url;
}

asio::awaitable<Error> accepted() { co_return Error{}; }

// One message as the device received it: its type and exact payload text.
struct Got {
  std::string type;
  std::string payload;
};

class MigrationBridgeTest : public DevBridgeChannelTest {
 protected:
  void configure(testing::DevBridgeOptions& options) override { options.second_port = 0; }

  // A client of the test's device at `url` presenting `credential` (unpadded base64url); what it
  // receives goes to `got`.
  static void connectAs(Client& client, std::vector<Got>& got, const std::string& url, const std::string& credential) {
    client.BridgeURL = url;
    Result<Bytes> raw = encoding::DecodeBase64URL(credential);
    EXPECT_TRUE(raw.ok());
    if (raw) client.DeviceCredential = *raw;
    client.Handler = [&got](Context, Message m) {
      got.push_back(Got{m.type, m.payload.Text()});
      return accepted();
    };
  }

  static const Got* last(const std::vector<Got>& got, std::string_view type) {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      if (it->type == type) return &*it;
    }
    return nullptr;
  }
  static std::size_t count(const std::vector<Got>& got, std::string_view type) {
    return static_cast<std::size_t>(
        std::count_if(got.begin(), got.end(), [&](const Got& g) { return g.type == type; }));
  }

  testing::ProcessResult admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "--admin-port", std::to_string(bridge_.AdminPort())});
    return testing::RunProcess(VEXIL_DEVBRIDGE_PATH, args);
  }

  void settings(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"device-settings", "--device", device_.device_id};
    args.insert(args.end(), flags.begin(), flags.end());
    testing::ProcessResult p = admin(args);
    EXPECT_EQ(p.exitCode, 0) << p.err;
  }

  // The tenant the Bridge's enrollment records give the device.
  std::string enrolledTenant() {
    Result<devbridge::AdminResponse> r = bridge_.Admin("GET", "/admin/v1/enrollments");
    if (!r || r->status != 200) return "?";
    json::Value v;
    if (json::Decode(r->body, v) || !v.Find("devices") || !v.Find("devices")->GetArray()) return "?";
    for (const json::Value& d : *v.Find("devices")->GetArray()) {
      if (d.Find("device_id") && *d.Find("device_id")->String() == device_.device_id) {
        return *d.Find("tenant_id")->String();
      }
    }
    return "?";
  }

  // The status the operational events endpoint gives an empty batch under a credential: 400 when
  // it takes the credential, 401 when not.
  int eventsStatus(const std::string& credential) {
    std::optional<Result<net::Response>> answer;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient http({.timeout = std::chrono::seconds(20)});
      net::Request req{.method = "POST", .url = bridge_.URL() + "/api/v1/device-operational-events"};
      req.body = "{}";
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Authorization", "Bearer " + credential);
      answer.emplace(co_await http.Do(Context::Background(), std::move(req)));
    }());
    return *answer ? (*answer)->status_code : -1;
  }

  // Runs one channel of `client` until `body` (a coroutine taking the channel's context) is done,
  // then ends it; `ended` holds its result.
  template <class Body>
  void session(Client& client, const Resume& r, std::optional<Error>& ended, Body& body) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    RunCo(io_, [&]() -> asio::awaitable<void> {
      start(client, ctx, ended, r);
      co_await body(ctx);
      cancel();
      EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
    }());
  }

  // Runs one channel of `client` (whose messages go to `got`) until the Bridge has resumed it, then
  // ends it; its result.
  std::optional<Error> sessionUntilResumed(Client& client, const std::vector<Got>& got) {
    std::optional<Error> ended;
    auto body = [&](Context) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceResumed) != nullptr; }));
    };
    session(client, resume(), ended, body);
    return ended;
  }

  // Runs one channel of `client` until it ends by itself, as it does when the Bridge refuses its
  // credential; its result.
  std::optional<Error> sessionUntilEnded(Client& client) {
    std::optional<Error> ended;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      start(client, Context::Background(), ended, resume());
      EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
    }());
    return ended;
  }
};

TEST_F(MigrationBridgeTest, EitherOriginServesTheDeviceChannelAndTheBridgeTellsThemApart) {
  ASSERT_NE(bridge_.SecondPort(), 0);
  EXPECT_NE(bridge_.SecondPort(), bridge_.Port());
  EXPECT_EQ(bridge_.SecondURL(), "https://localhost:" + std::to_string(bridge_.SecondPort()));
  for (const std::string& url : {bridge_.SecondURL(), bridge_.URL(), bridge_.SecondURL()}) {
    SCOPED_TRACE(url);
    Client client;
    std::vector<Got> got;
    connectAs(client, got, url, device_.credential);
    std::optional<Error> ended;
    auto body = [&](Context) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceResumed) != nullptr; }));
      EXPECT_EQ(view().origin, url);
      EXPECT_EQ(view().credential, "enrolled");
    };
    session(client, resume(), ended, body);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Message(), "context canceled");
  }
  EXPECT_EQ(view().resumes, 3);
}

TEST_F(MigrationBridgeTest, HealthAcknowledgementCarriesTheIssuerProofForTheChannelsOrigin) {
  struct Case {
    std::string name;
    std::string setting;    // --migration-proof
    std::string migration;  // the resume's bridge_migration_id
    bool second = true;     // the channel's origin
    std::string want;       // "valid", "invalid" or "absent"
  };
  const std::vector<Case> cases = {
      {"valid on the second origin", "valid", "mig-1", true, "valid"},
      {"valid on the first origin", "valid", "mig-2", false, "valid"},
      {"invalid", "invalid", "mig-3", true, "invalid"},
      {"none", "none", "mig-4", true, "absent"},
      {"no migration in the resume", "valid", "", true, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings({"--migration-proof", c.setting});
    const std::string url = c.second ? bridge_.SecondURL() : bridge_.URL();
    const std::string other = c.second ? bridge_.URL() : bridge_.SecondURL();
    Client client;
    std::vector<Got> got;
    connectAs(client, got, url, device_.credential);
    Resume r = resume();
    r.BridgeURL = url;
    r.BridgeMigrationID = c.migration;
    std::optional<Error> ended;
    auto body = [&](Context ctx) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceResumed) != nullptr; }));
      Health h{device_.device_id, "1.2.3", "rel-9", "healthy", url};
      Result<Message> health = New(kHostHealth, "boot-7-health", h, Time::Now());
      EXPECT_TRUE(health.ok());
      if (!health) co_return;
      Error sent = co_await client.Send(ctx, std::move(*health));
      EXPECT_FALSE(sent) << sent.Message();
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kHostHealthAck) != nullptr; }));
    };
    session(client, r, ended, body);
    const Got* ackMessage = last(got, kHostHealthAck);
    ASSERT_NE(ackMessage, nullptr);
    HealthAck ack;
    ASSERT_FALSE(json::Decode(ackMessage->payload, ack)) << ackMessage->payload;
    EXPECT_EQ(ack.ReleaseID, "rel-9");
    EXPECT_EQ(ack.Version, "1.2.3");
    EXPECT_EQ(view().migration_proof, c.setting);
    if (c.want == "absent") {
      EXPECT_EQ(ackMessage->payload.find("issuer_proof"), std::string::npos) << ackMessage->payload;
      continue;
    }
    // 64 signature bytes, base64url without padding.
    EXPECT_EQ(ack.IssuerProof.size(), 86u) << ack.IssuerProof;
    EXPECT_EQ(ack.IssuerProof.find_first_of("=+/"), std::string::npos) << ack.IssuerProof;
    auto holds = [&](const std::string& migration, const std::string& device, const std::string& origin) {
      return verifyEd25519(device_.issuer_key, proofText(migration, device, origin), ack.IssuerProof);
    };
    EXPECT_EQ(holds(c.migration, device_.device_id, url), c.want == "valid");
    // The proof names the origin: it does not hold for the other one, another device or migration.
    EXPECT_FALSE(holds(c.migration, device_.device_id, other));
    EXPECT_FALSE(holds(c.migration, device_.device_id + "x", url));
    EXPECT_FALSE(holds(c.migration + "x", device_.device_id, url));
  }
  testing::ProcessResult bad = admin({"device-settings", "--device", device_.device_id, "--migration-proof", "maybe"});
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(bad.err.find("HTTP 400"), std::string::npos) << bad.err;
}

TEST_F(MigrationBridgeTest, TenantTransferCredentialIsAcceptedAndTheOldOneUntilTheDeviceResumesWithIt) {
  const std::string oldCredential = device_.credential;
  std::string newCredential;
  testing::ProcessResult printed;

  // The transfer on an open channel: the device receives a fresh credential.
  {
    Client client;
    std::vector<Got> got;
    connectAs(client, got, bridge_.URL(), oldCredential);
    std::optional<Error> ended;
    auto body = [&](Context) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceResumed) != nullptr; }));
      printed = admin({"device-tenant-transfer", "--device", device_.device_id, "--tenant", "t-moved"});
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceTenantTransfer) != nullptr; }));
    };
    session(client, resume(), ended, body);
    const Got* transfer = last(got, kDeviceTenantTransfer);
    ASSERT_NE(transfer, nullptr);
    TenantTransfer t;
    ASSERT_FALSE(json::Decode(transfer->payload, t)) << transfer->payload;
    EXPECT_EQ(t.DestinationTenantID, "t-moved");
    newCredential = t.DeviceCredential;
  }
  ASSERT_EQ(printed.exitCode, 0) << printed.err;
  // 32 random bytes as enrollment hands them out, and never printed.
  Result<Bytes> raw = encoding::DecodeBase64URL(newCredential);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(newCredential.find('='), std::string::npos);
  EXPECT_NE(newCredential, oldCredential);
  json::Value answer;
  ASSERT_FALSE(json::Decode(printed.out, answer)) << printed.out;
  EXPECT_EQ(*answer.Find("type")->String(), "device.tenant_transfer");
  EXPECT_EQ(*answer.Find("destination_tenant_id")->String(), "t-moved");
  EXPECT_EQ(printed.out.find(newCredential), std::string::npos);
  Result<devbridge::AdminResponse> channels = bridge_.Admin("GET", "/admin/v1/device-channels");
  ASSERT_TRUE(channels.ok());
  EXPECT_EQ(channels->body.find(newCredential), std::string::npos);
  testing::DeviceChannelView seen = view();
  EXPECT_EQ(seen.pending_tenant_id, "t-moved");
  ASSERT_FALSE(seen.sent_messages.empty());
  EXPECT_EQ(seen.sent_messages.back().type, "device.tenant_transfer");
  EXPECT_EQ(seen.sent_messages.back().payload.Text(),
            R"({"destination_tenant_id":"t-moved","device_credential":"redacted"})");

  // The events endpoint takes the new credential already; only a resumed channel completes the move.
  EXPECT_EQ(eventsStatus(newCredential), 400);
  EXPECT_EQ(view().pending_tenant_id, "t-moved");

  struct Step {
    std::string name;
    std::string credential;
    bool accepted;
    std::string kind;          // which credential the Bridge saw it as
    std::string tenant_after;  // the device's tenant at the Bridge afterwards
  };
  const std::vector<Step> steps = {
      {"the old credential still works before the new one resumed", oldCredential, true, "enrolled", "t-channel"},
      {"the new credential works and completes the transfer", newCredential, true, "transferred", "t-moved"},
      {"then the old one is refused", oldCredential, false, "", "t-moved"},
      {"the new one goes on working, now as the enrolled one", newCredential, true, "enrolled", "t-moved"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Client client;
    std::vector<Got> got;
    connectAs(client, got, bridge_.SecondURL(), s.credential);
    if (s.accepted) {
      std::optional<Error> ended = sessionUntilResumed(client, got);
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(ended->Message(), "context canceled");
      EXPECT_EQ(view().credential, s.kind);
    } else {
      std::optional<Error> ended = sessionUntilEnded(client);
      ASSERT_TRUE(ended.has_value());
      EXPECT_TRUE(Is(*ended, ErrCredentialRejected)) << ended->Message();
      EXPECT_EQ(ended->Message(), "Bridge rejected the enrolled device credential: Bridge returned 401 Unauthorized");
    }
    EXPECT_EQ(enrolledTenant(), s.tenant_after);
    EXPECT_EQ(eventsStatus(s.credential), s.accepted ? 400 : 401);
  }
  EXPECT_TRUE(view().pending_tenant_id.empty());

  // The host role of the relay takes the device's credential of now (here on the second origin).
  const std::vector<std::pair<std::string, bool>> dials = {{newCredential, true}, {oldCredential, false}};
  for (const auto& [credential, admitted] : dials) {
    SCOPED_TRACE(admitted ? "new credential" : "old credential");
    json::Value tickets;
    const std::string answer =
        send("/admin/v1/device-channel/relay-tickets", "{" + deviceField() + R"(,"ttl_seconds":60})");
    ASSERT_FALSE(json::Decode(answer, tickets)) << answer;
    const json::Value* host = tickets.Find("host");
    ASSERT_TRUE(host && host->Find("ticket") && host->Find("expires_at"));
    Result<Time> expires = ParseRFC3339(*host->Find("expires_at")->String());
    ASSERT_TRUE(expires.ok());
    relay::Offer offer{*host->Find("connection_id")->String(), *host->Find("ticket")->String(), *expires};
    std::optional<bool> joined;
    auto [ctx, cancel] = WithCancel(Context::Background());
    RunCo(io_, [&]() -> asio::awaitable<void> {
      Result<std::shared_ptr<relay::Conn>> conn =
          co_await relay::Dial(ctx, bridge_.SecondURL(), std::string(relay::kRoleHost), credential, offer);
      joined = conn.ok();
      cancel();  // ends the dialled connection with its context
    }());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, admitted);
  }
}

TEST_F(MigrationBridgeTest, TenantTransferWithRejectNewRefusesTheNewCredentialAndKeepsTheOld) {
  std::string rejected;
  {
    Client client;
    std::vector<Got> got;
    connectAs(client, got, bridge_.URL(), device_.credential);
    std::optional<Error> ended;
    auto body = [&](Context) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceResumed) != nullptr; }));
      testing::ProcessResult p =
          admin({"device-tenant-transfer", "--device", device_.device_id, "--tenant", "t-elsewhere", "--reject-new"});
      EXPECT_EQ(p.exitCode, 0) << p.err;
      EXPECT_NE(p.out.find(R"("reject_new":true)"), std::string::npos) << p.out;
      EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceTenantTransfer) != nullptr; }));
    };
    session(client, resume(), ended, body);
    const Got* transfer = last(got, kDeviceTenantTransfer);
    ASSERT_NE(transfer, nullptr);
    TenantTransfer t;
    ASSERT_FALSE(json::Decode(transfer->payload, t));
    EXPECT_EQ(t.DestinationTenantID, "t-elsewhere");
    rejected = t.DeviceCredential;
  }
  EXPECT_TRUE(view().reject_new);
  EXPECT_EQ(view().pending_tenant_id, "t-elsewhere");

  // The new credential gets 401, so the device rolls back to the old one, which still works.
  {
    Client client;
    std::vector<Got> got;
    connectAs(client, got, bridge_.URL(), rejected);
    std::optional<Error> ended = sessionUntilEnded(client);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(Is(*ended, ErrCredentialRejected)) << ended->Message();
    EXPECT_EQ(eventsStatus(rejected), 401);
  }
  {
    Client client;
    std::vector<Got> got;
    connectAs(client, got, bridge_.URL(), device_.credential);
    sessionUntilResumed(client, got);
    EXPECT_EQ(view().credential, "enrolled");
  }
  EXPECT_EQ(enrolledTenant(), "t-channel");
}

TEST_F(MigrationBridgeTest, AdminCommandsSendExactlyThePayloadsTheyPrint) {
  struct Case {
    std::vector<std::string> args;  // after the command word and --device
    std::string type;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {{"device-bridge-migrate", "--migration-id", "bm-1", "--target-url", "https://localhost:9/b"},
       "host.bridge_migrate",
       R"({"migration_id":"bm-1","target_url":"https://localhost:9/b"})"},
      {{"device-transport-migrate", "--migration-id", "tm-1"}, "host.transport_migrate",
       R"({"migration_id":"tm-1","target_transport":"relay-v1"})"},
      {{"device-transport-migrate", "--migration-id", "tm-2", "--target", ""}, "host.transport_migrate",
       R"({"migration_id":"tm-2"})"},
      {{"device-transport-migrate", "--migration-id", "tm-3", "--target", "carrier-pigeon-v1"},
       "host.transport_migrate",
       R"({"migration_id":"tm-3","target_transport":"carrier-pigeon-v1"})"},
      {{"device-transport-proof-ack", "--migration-id", "tm-1"}, "host.transport_proof_ack",
       R"({"migration_id":"tm-1"})"},
      {{"device-transport-confirm", "--migration-id", "tm-1"}, "host.transport_confirm", R"({"migration_id":"tm-1"})"},
  };
  Client client;
  std::vector<Got> got;
  connectAs(client, got, bridge_.URL(), device_.credential);
  std::optional<Error> ended;
  auto body = [&](Context) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await waitFor([&] { return last(got, kDeviceResumed) != nullptr; }));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.payload);
      std::vector<std::string> args = c.args;
      args.insert(args.begin() + 1, {"--device", device_.device_id});
      const std::size_t before = got.size();
      testing::ProcessResult p = admin(args);
      EXPECT_EQ(p.exitCode, 0) << p.err;
      // It prints what it sent ...
      json::Value printed;
      EXPECT_FALSE(json::Decode(p.out, printed)) << p.out;
      const json::Value* type = printed.Find("type");
      EXPECT_TRUE(type && type->String() && *type->String() == c.type) << p.out;
      EXPECT_NE(p.out.find(R"("payload":)" + c.payload), std::string::npos) << p.out;
      // ... the device receives exactly that ...
      EXPECT_TRUE(co_await waitFor([&] { return got.size() > before; }));
      if (got.size() > before) {
        EXPECT_EQ(got.back().type, c.type);
        EXPECT_EQ(got.back().payload, c.payload);
      }
      // ... and the Bridge's record says the same.
      testing::DeviceChannelView seen = view();
      EXPECT_FALSE(seen.sent_messages.empty());
      if (!seen.sent_messages.empty()) {
        EXPECT_EQ(seen.sent_messages.back().type, c.type);
        EXPECT_EQ(seen.sent_messages.back().payload.Text(), c.payload);
      }
    }
  };
  session(client, resume(), ended, body);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Message(), "context canceled");

  // The record of what was sent keeps the secrets it handed out to itself: a relay offer's ticket.
  Client other;
  std::vector<Got> offered;
  connectAs(other, offered, bridge_.URL(), device_.credential);
  std::optional<Error> otherEnded;
  auto offer = [&](Context) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await waitFor([&] { return last(offered, kDeviceResumed) != nullptr; }));
    EXPECT_EQ(admin({"device-offer", "--device", device_.device_id}).exitCode, 0);
    EXPECT_TRUE(co_await waitFor([&] { return last(offered, kHostRelayOpen) != nullptr; }));
  };
  session(other, resume("boot-8"), otherEnded, offer);
  const Got* open = last(offered, kHostRelayOpen);
  ASSERT_NE(open, nullptr);
  relay::Offer real;
  ASSERT_FALSE(json::Decode(open->payload, real)) << open->payload;
  EXPECT_FALSE(real.ticket.empty());
  testing::DeviceChannelView seen = view();
  ASSERT_FALSE(seen.sent_messages.empty());
  EXPECT_EQ(seen.sent_messages.back().type, "host.relay_open");
  json::Value shown;
  ASSERT_FALSE(json::Decode(seen.sent_messages.back().payload.Text(), shown));
  EXPECT_EQ(*shown.Find("ticket")->String(), "redacted");
  EXPECT_EQ(*shown.Find("connection_id")->String(), real.connection_id);

  // Required flags are checked before anything is sent.
  const std::vector<std::vector<std::string>> incomplete = {
      {"device-bridge-migrate", "--device", device_.device_id, "--migration-id", "x"},
      {"device-transport-confirm", "--device", device_.device_id},
      {"device-tenant-transfer", "--device", device_.device_id},
      {"device-transport-migrate", "--migration-id", "x"},
  };
  for (const auto& args : incomplete) {
    SCOPED_TRACE(args[0]);
    testing::ProcessResult p = admin(args);
    EXPECT_NE(p.exitCode, 0);
    EXPECT_NE(p.err.find("is required"), std::string::npos) << p.err;
  }
}

TEST_F(MigrationBridgeTest, TransportAutomationAcknowledgesProofsAndConfirmsRestartVerifiedResumes) {
  settings({"--transport-auto", "on"});
  EXPECT_TRUE(view().transport_auto);
  auto result = [](const std::string& id, const std::string& phase) {
    return New(kDeviceTransportMigrationResult, id + "-" + phase, TransportMigrationResult{id, "relay-v1", phase},
               Time::Now());
  };
  Client client;
  std::vector<Got> got;
  connectAs(client, got, bridge_.URL(), device_.credential);
  Resume r = resume();
  r.TransportMigrationID = "tm-restart";
  r.TransportMigrationPhase = "restart-verified";
  std::optional<Error> ended;
  const std::vector<std::pair<std::string, std::string>> proofs = {{"tm-a", "candidate"}, {"tm-b", "ssh-verified"}};
  auto body = [&](Context ctx) -> asio::awaitable<void> {
    // A resume in phase "restart-verified" is confirmed.
    EXPECT_TRUE(co_await waitFor([&] { return last(got, kHostTransportConfirm) != nullptr; }));
    // Only an "ssh-verified" proof is acknowledged: "candidate" is not, the one after it is.
    for (const auto& [id, phase] : proofs) {
      Result<Message> m = result(id, phase);
      EXPECT_TRUE(m.ok());
      if (!m) co_return;
      Error err = co_await client.Send(ctx, std::move(*m));
      EXPECT_FALSE(err) << err.Message();
    }
    EXPECT_TRUE(co_await waitFor([&] { return last(got, kHostTransportProofAck) != nullptr; }));
    // With automation off, a proof waits for the admin.
    settings({"--transport-auto", "off"});
    Result<Message> m = result("tm-c", "ssh-verified");
    EXPECT_TRUE(m.ok());
    if (!m) co_return;
    Error err = co_await client.Send(ctx, std::move(*m));
    EXPECT_FALSE(err) << err.Message();
    Health h{device_.device_id, "1.2.3", "", "healthy", {}};
    Result<Message> health = New(kHostHealth, "boot-7-health", h, Time::Now());
    if (!health) co_return;
    err = co_await client.Send(ctx, std::move(*health));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(co_await waitFor([&] { return last(got, kHostHealthAck) != nullptr; }));
  };
  session(client, r, ended, body);
  const Got* confirm = last(got, kHostTransportConfirm);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->payload, R"({"migration_id":"tm-restart"})");
  EXPECT_EQ(count(got, kHostTransportProofAck), 1u);
  const Got* ack = last(got, kHostTransportProofAck);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->payload, R"({"migration_id":"tm-b"})");
  EXPECT_EQ(count(got, kHostTransportConfirm), 1u);
  EXPECT_FALSE(view().transport_auto);
}

}  // namespace
}  // namespace vexil::devicechannel
