// The development Bridge's rules, without the network: sessions and their capsules, redemption,
// relay ticket admission, faults.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "capsule/capsule.hpp"
#include "capsule/mint.hpp"
#include "tools/devbridge/bridge_state.hpp"

namespace vexil::devbridge {
namespace {

using namespace std::chrono_literals;

const Time kNow = Time::Date(2030, 5, 6, 7, 8, 9, 500'000'000);
// A valid Ed25519 public key (RFC 8032 test 1).
const std::string kRawKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string rawKeyBase64() { return encoding::Base64Std(*encoding::DecodeHex(kRawKeyHex)); }

class StateTest : public ::testing::Test {
 protected:
  StateTest() : signer_(*capsule::IssuerSigner::Generate()), state_(signer_, "https://localhost:27443") {}

  const Session& create(NewBootstrap nb = {}) {
    if (nb.technician_key.empty()) nb.technician_key = rawKeyBase64();
    Result<const Session*> s = state_.CreateBootstrap(nb, kNow);
    EXPECT_TRUE(s) << s.error().Message();
    return **s;
  }

  capsule::IssuerSigner signer_;
  BridgeState state_;
};

TEST_F(StateTest, CapsuleCarriesTheSessionAndVerifiesWithTheIssuerKey) {
  const Session& s = create();
  EXPECT_TRUE(ValidBootstrapCode(s.bootstrap_code)) << s.bootstrap_code;
  EXPECT_TRUE(capsule::ValidSessionCode(s.session_code)) << s.session_code;
  EXPECT_EQ(s.host_credential.size(), 43u);

  Result<capsule::Capsule> c = capsule::Decode(s.capsule, signer_.Public());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Relay);
  EXPECT_EQ(c->SessionCode, s.session_code);
  EXPECT_EQ(c->Relay->SessionID, s.id);
  EXPECT_EQ(c->Relay->HostCredential, s.host_credential);
  EXPECT_EQ(c->Relay->BridgeURL, "https://localhost:27443");
  EXPECT_EQ(encoding::Hex(c->SSHPublicKey->Raw()), kRawKeyHex);
  // One hour by default, whole seconds.
  EXPECT_EQ(c->ExpiresAt, Time::FromUnix(kNow.Add(1h).Unix()));
}

TEST_F(StateTest, ExpiryChoices) {
  struct Case {
    const char* name;
    NewBootstrap request;
    std::optional<Time> expires;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"in the past", {.expires_in_seconds = -3600}, Time::FromUnix(kNow.Unix() - 3600)},
      {"explicit", {.expires_at = Time::Date(2031, 1, 1)}, Time::Date(2031, 1, 1)},
      {"largest capsule expiry", {.expires_at = Time::FromUnix(4294967295)}, Time::FromUnix(4294967295)},
      {"beyond the capsule's range", {.expires_at = Time::FromUnix(4294967296)}, std::nullopt},
      {"before 1970", {.expires_at = Time::Date(1960, 1, 1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    NewBootstrap nb = c.request;
    nb.technician_key = rawKeyBase64();
    Result<const Session*> s = state_.CreateBootstrap(nb, kNow);
    if (!c.expires) {
      EXPECT_FALSE(s) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    EXPECT_EQ((*s)->expires_at, *c.expires) << c.name;
    EXPECT_TRUE(capsule::Decode((*s)->capsule, signer_.Public())) << c.name;
  }
}

TEST_F(StateTest, ChosenCodes) {
  const std::string good = "Ab-_0123456789xyzXYZab";
  ASSERT_EQ(good.size(), 22u);
  EXPECT_EQ(create({.code = good}).bootstrap_code, good);
  for (const std::string& bad : {good, good.substr(1), good + "c", std::string("Ab+/0123456789xyzXYZab")}) {
    NewBootstrap nb{.technician_key = rawKeyBase64(), .code = bad};
    EXPECT_FALSE(state_.CreateBootstrap(nb, kNow)) << bad;
  }
}

TEST_F(StateTest, TechnicianKeyForms) {
  const std::string raw = rawKeyBase64();
  Result<ssh::PublicKey> key = ParseTechnicianKey(raw);
  ASSERT_TRUE(key) << key.error().Message();
  const std::string line = key->AuthorizedKey();
  for (const std::string& text : {raw, line, line + " tech@laptop\n",
                                 encoding::Base64URL(*encoding::DecodeHex(kRawKeyHex)), "  " + raw + "\n"}) {
    Result<ssh::PublicKey> k = ParseTechnicianKey(text);
    ASSERT_TRUE(k) << text << ": " << k.error().Message();
    EXPECT_EQ(*k, *key) << text;
  }
  for (const std::string& text : {std::string(), std::string("not a key"), encoding::Base64Std(Bytes(31, 1)),
                                 std::string("ssh-rsa AAAAB3NzaC1yc2E= x")}) {
    EXPECT_FALSE(ParseTechnicianKey(text)) << text;
  }
}

TEST_F(StateTest, CodeStaysRedeemableWhileItsSessionLives) {
  const Session& s = create();
  std::vector<std::string> ended;
  state_.OnSessionEnded([&](const std::string& id) { ended.push_back(id); });

  EXPECT_EQ(state_.Redeemable(s.bootstrap_code), &s);
  EXPECT_EQ(state_.Redeemable(s.bootstrap_code), &s);
  EXPECT_EQ(state_.Redeemable("AAAAAAAAAAAAAAAAAAAAAA"), nullptr);

  ASSERT_FALSE(state_.EndSession(s.id));
  EXPECT_EQ(state_.Redeemable(s.bootstrap_code), nullptr);
  EXPECT_EQ(ended, std::vector<std::string>{s.id});
  ASSERT_FALSE(state_.EndSession(s.id));  // again: nothing more happens
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(state_.EndSession("no-such-session"));
  EXPECT_FALSE(state_.CreateTickets(s.id, {}, kNow));
}

TEST_F(StateTest, RelayAdmission) {
  const Session& s = create();
  const std::string bearer = "Bearer " + s.host_credential;

  struct Case {
    const char* name;
    std::string role;
    bool use_technician_ticket;
    std::string connection;  // empty: the pair's id
    std::string authorization;
    std::chrono::nanoseconds at;  // after the tickets were made
    int status;                   // 0: admitted
  };
  const std::vector<Case> cases = {
      {"host with its credential", "host", false, "", bearer, 0s, 0},
      {"technician needs no credential", "technician", true, "", "", 0s, 0},
      {"last instant of the ticket", "host", false, "", bearer, 65s - 1ns, 0},
      {"at its expiry", "host", false, "", bearer, 65s, 403},
      {"host without credential", "host", false, "", "", 0s, 401},
      {"host with a wrong credential", "host", false, "", "Bearer " + std::string(43, 'A'), 0s, 401},
      {"credential without the scheme", "host", false, "", s.host_credential, 0s, 401},
      {"ticket of the other role", "technician", false, "", "", 0s, 403},
      {"other connection id", "host", false, "other", bearer, 0s, 403},
      {"unknown role", "viewer", false, "", "", 0s, 404},
  };
  for (const auto& c : cases) {
    Result<TicketPair> pair = state_.CreateTickets(s.id, {}, kNow);
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_EQ(pair->host.expires_at, kNow.Add(65s));
    const Ticket& t = c.use_technician_ticket ? pair->technician : pair->host;
    const std::string connection = c.connection.empty() ? pair->connection_id : c.connection;
    auto got = state_.AdmitRelay(c.role, connection, t.ticket, c.authorization, kNow.Add(c.at));
    if (c.status == 0) {
      ASSERT_TRUE(got.admitted) << c.name << ": " << got.refusal.reason;
      EXPECT_EQ(got.admitted->session_id, s.id) << c.name;
      EXPECT_EQ(got.admitted->connection_id, pair->connection_id) << c.name;
      // One use only.
      auto again = state_.AdmitRelay(c.role, connection, t.ticket, c.authorization, kNow.Add(c.at));
      EXPECT_EQ(again.refusal.status, 403) << c.name;
    } else {
      EXPECT_FALSE(got.admitted) << c.name;
      EXPECT_EQ(got.refusal.status, c.status) << c.name << ": " << got.refusal.reason;
    }
  }

  Result<TicketPair> pair = state_.CreateTickets(s.id, {}, kNow);
  ASSERT_TRUE(pair);
  EXPECT_EQ(state_.AdmitRelay("host", pair->connection_id, "", bearer, kNow).refusal.status, 400);
  EXPECT_EQ(state_.AdmitRelay("host", "", pair->host.ticket, bearer, kNow).refusal.status, 400);
  EXPECT_EQ(state_.AdmitRelay("host", pair->connection_id, "unknown", bearer, kNow).refusal.status, 403);

  Result<TicketPair> expired = state_.CreateTickets(s.id, {.expired = true}, kNow);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->host.expires_at.Before(kNow));
  EXPECT_EQ(state_.AdmitRelay("host", expired->connection_id, expired->host.ticket, bearer, kNow).refusal.status, 403);

  Result<TicketPair> longer = state_.CreateTickets(s.id, {.ttl_seconds = 120}, kNow);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->technician.expires_at, kNow.Add(120s));

  ASSERT_FALSE(state_.EndSession(s.id));
  EXPECT_EQ(state_.AdmitRelay("host", pair->connection_id, pair->host.ticket, bearer, kNow).refusal.status, 410);
}

TEST_F(StateTest, RelayDevicesAdmitTheirHostRoleWithTheDeviceCredential) {
  // Not yet a relay device: no tickets.
  EXPECT_FALSE(state_.CreateTickets("dev-1", {}, kNow).ok());
  state_.SetRelayDevice("dev-1", "device-secret");
  Result<TicketPair> pair = state_.CreateTickets("dev-1", {}, kNow);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair->host.session_id, "dev-1");

  struct Case {
    std::string name;
    std::string role;
    std::string authorization;
    int status;  // 0: admitted
  };
  const std::vector<Case> cases = {
      {"another credential", "host", "Bearer other-secret", 401},
      {"the device credential", "host", "Bearer device-secret", 0},
      {"technician without credential", "technician", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case spends a ticket: a fresh pair each.
    Result<TicketPair> p = state_.CreateTickets("dev-1", {}, kNow);
    ASSERT_TRUE(p.ok());
    const Ticket& t = c.role == "host" ? p->host : p->technician;
    auto got = state_.AdmitRelay(c.role, p->connection_id, t.ticket, c.authorization, kNow);
    if (c.status == 0) {
      ASSERT_TRUE(got.admitted.has_value()) << got.refusal.reason;
      EXPECT_EQ(got.admitted->session_id, "dev-1");
    } else {
      EXPECT_EQ(got.refusal.status, c.status);
    }
  }

  // A removed device's tickets admit nothing.
  state_.SetRelayDevice("dev-1", "");
  EXPECT_EQ(state_.AdmitRelay("host", pair->connection_id, pair->host.ticket, "Bearer device-secret", kNow)
                .refusal.status,
            410);
  EXPECT_FALSE(state_.CreateTickets("dev-1", {}, kNow).ok());
}

TEST_F(StateTest, TamperedCapsuleFailsItsIntegrityCheckOnly) {
  const Session& s = create();
  const std::string tampered = TamperCapsule(s.capsule);
  EXPECT_NE(tampered, s.capsule);
  EXPECT_EQ(tampered.size(), s.capsule.size());
  Result<capsule::Capsule> c = capsule::Decode(tampered, signer_.Public());
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), capsule::ErrCapsuleIntegrity)) << c.error().Message();
}

TEST_F(StateTest, FaultsAreTakenInOrderPerEndpoint) {
  state_.PushFault(kFaultRedeem, Fault{.status = 302}, 2);
  state_.PushFault(kFaultRedeem, Fault{.oversized = true}, 1);
  state_.PushFault(kFaultRelay, Fault{.status = 503}, 1);
  EXPECT_EQ(state_.TakeFault(kFaultRedeem)->status, 302);
  EXPECT_EQ(state_.TakeFault(kFaultRelay)->status, 503);
  EXPECT_EQ(state_.TakeFault(kFaultRedeem)->status, 302);
  EXPECT_TRUE(state_.TakeFault(kFaultRedeem)->oversized);
  EXPECT_FALSE(state_.TakeFault(kFaultRedeem));
  EXPECT_FALSE(state_.TakeFault(kFaultRelay));
  state_.PushFault(kFaultTls, Fault{}, 3);
  state_.ClearFaults();
  EXPECT_FALSE(state_.TakeFault(kFaultTls));
}

TEST(NewUUID, IsLowerCaseVersion4) {
  for (int i = 0; i < 50; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-');
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[j]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4');
  }
}

}  // namespace
}  // namespace vexil::devbridge
