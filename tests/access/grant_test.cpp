#include "access/grant.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/private_key.hpp"

namespace vexil::access {
namespace {

using namespace std::chrono_literals;

const Time kT0 = Time::Date(2030, 1, 1, 0, 0, 0);

std::string readFixture(const std::string& name) {
  std::ifstream f(std::string(VEXIL_ACCESS_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Vector {
  std::string issuer_public_key;
  std::string message_payload;
  std::string reindented_message_payload;
};

}  // namespace
}  // namespace vexil::access

template <>
inline constexpr auto vexil::json::kFields<vexil::access::Vector> = vexil::json::Fields(
    vexil::json::Field("issuer_public_key", &vexil::access::Vector::issuer_public_key),
    vexil::json::Field("message_payload", &vexil::access::Vector::message_payload),
    vexil::json::Field("reindented_message_payload", &vexil::access::Vector::reindented_message_payload));

namespace vexil::access {
namespace {

// The grant made by an independent implementation: applies for "d-1" as received; the same
// grant re-indented after signing does not.
TEST(GrantVector, AppliesAsReceivedAndRefusesReindented) {
  Vector v;
  ASSERT_FALSE(json::Decode(readFixture("grant.json"), v));
  auto issuer = encoding::DecodeBase64Std(v.issuer_public_key);
  ASSERT_TRUE(issuer);

  auto m = Manager::New("d-1", *issuer);
  ASSERT_TRUE(m) << m.error().Message();
  const Time now = Time::Date(2030, 1, 1, 0, 5, 0);

  auto reindented = DecodeSignedGrant(v.reindented_message_payload);
  ASSERT_TRUE(reindented);
  auto refused = (*m)->Apply(reindented->Payload.Text(), reindented->Signature, now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid signed technician grant");
  EXPECT_FALSE((*m)->Current());

  auto sg = DecodeSignedGrant(v.message_payload);
  ASSERT_TRUE(sg);
  auto g = (*m)->Apply(sg->Payload.Text(), sg->Signature, now);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->GrantID, "g-1");
  EXPECT_EQ(g->LeaseID, "l-1");
  EXPECT_EQ(g->TenantID, "t-1");
  EXPECT_EQ(g->TechnicianID, "tech-1");
  EXPECT_EQ(g->ExpiresAt, Time::Date(2030, 1, 1, 0, 10, 0));

  auto key = ssh::PublicKey::ParseAuthorizedKey(g->SSHPublicKey);
  ASSERT_TRUE(key);
  EXPECT_FALSE((*m)->Authorize("vexil", *key, now));

  // Another device refuses the same grant.
  auto other = Manager::New("d-2", *issuer);
  ASSERT_TRUE(other);
  auto wrong = (*other)->Apply(sg->Payload.Text(), sg->Signature, now);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(SameError(wrong.error(), ErrGrantWrongDevice));
}

// ---- a Bridge of our own for the cases below -----------------------------------------------

class Issuer {
 public:
  Issuer() : key_(*ssh::PrivateKey::Generate()) {}
  std::span<const std::uint8_t> Public() const { return key_.Public().Raw(); }
  std::string Sign(std::string_view payload) const {
    Bytes blob = key_.Sign(AsBytes(payload));
    std::span<const std::uint8_t> raw(blob.data() + blob.size() - 64, 64);
    return encoding::Base64URL(raw);
  }

 private:
  ssh::PrivateKey key_;
};

struct Signed {
  std::string payload;
  std::string signature;
};

Grant baseGrant(const ssh::PublicKey& tech) {
  Grant g;
  g.Version = 1;
  g.GrantID = "g-1";
  g.LeaseID = "l-1";
  g.TenantID = "t-1";
  g.DeviceID = "d-1";
  g.TechnicianID = "tech-1";
  g.SSHPublicKey = tech.AuthorizedKey() + " tech@laptop";
  g.IssuedAt = kT0;
  g.NotBefore = kT0;
  g.ExpiresAt = kT0.Add(10min);
  return g;
}

Signed sign(const Issuer& issuer, const Grant& g) {
  std::string payload = *json::Encode(g);
  return {payload, issuer.Sign(payload)};
}

class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::New(
        "d-1", issuer_.Public(),
        [this](const std::optional<Grant>& prev, const std::optional<Grant>& next) {
          changes_.push_back({prev, next});
          // The callback runs outside the lock: calling back in must not deadlock.
          (void)manager_->Current();
        },
        [this] { return clock_; });
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = *m;
  }

  Result<Grant> apply(const Grant& g, Time now) {
    Signed s = sign(issuer_, g);
    return manager_->Apply(s.payload, s.signature, now);
  }

  Issuer issuer_;
  ssh::PrivateKey tech_ = *ssh::PrivateKey::Generate();
  ssh::PrivateKey other_ = *ssh::PrivateKey::Generate();
  Time clock_ = kT0;
  std::shared_ptr<Manager> manager_;
  std::vector<std::pair<std::optional<Grant>, std::optional<Grant>>> changes_;
};

TEST_F(GrantTest, ApplyRules) {
  const std::string rsa =
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDqXSFUsbdMLOfSPp1wSypaKif7W+Aj8HauKxgFtPX3fpVwJJ/SFLErn/qgBOJqFdHG/"
      "OFBC+j1KP3tL52+TH67zV6zgB5yU631AXns7z9NzpRqnCx5iDoGLFZfGTRHlViLVBcB6umFbRoHSVRoRJKtE9Pev6fK9W8IC7T+"
      "IvtBXQ== rsa";
  const std::string ecdsa =
      "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBATH1WqLeOwIzQSvCeVnzJuXaXDP9736I8Z3V"
      "tB1HUWcllKltLypKN6wKGAEjBzMHb72UEX8HFE4JqC39tSmFhc= ec";
  struct Case {
    std::string name;
    std::function<void(Grant&)> edit;
    Time now;
    std::string want;  // empty: applied
    Error sentinel;    // expected identity (wrapped or not)
  };
  const Time later = kT0.Add(1min);
  std::vector<Case> cases = {
      {"valid", [](Grant&) {}, later, "", {}},
      {"lifetime exactly 20 minutes", [](Grant& g) { g.ExpiresAt = kT0.Add(20min); }, later, "", {}},
      {"lifetime 20 minutes and a second",
       [](Grant& g) { g.ExpiresAt = kT0.Add(20min + 1s); }, later,
       "invalid signed technician grant: grant lifetime exceeds the Host policy", ErrInvalidGrant},
      {"issued 2 minutes ahead", [](Grant& g) { g.IssuedAt = kT0.Add(2min); g.NotBefore = g.IssuedAt; },
       kT0, "", {}},
      {"issued 2 minutes and a second ahead",
       [](Grant& g) { g.IssuedAt = kT0.Add(2min + 1s); g.NotBefore = g.IssuedAt; }, kT0,
       "invalid signed technician grant: grant lifetime exceeds the Host policy", ErrInvalidGrant},
      {"expires at not-before", [](Grant& g) { g.ExpiresAt = g.NotBefore; }, kT0,
       "invalid signed technician grant: invalid grant lifetime", ErrInvalidGrant},
      {"zero issued-at", [](Grant& g) { g.IssuedAt = Time(); }, later,
       "invalid signed technician grant: invalid grant lifetime", ErrInvalidGrant},
      {"version 2", [](Grant& g) { g.Version = 2; }, later,
       "invalid signed technician grant: required fields are missing", ErrInvalidGrant},
      {"no lease", [](Grant& g) { g.LeaseID.clear(); }, later,
       "invalid signed technician grant: required fields are missing", ErrInvalidGrant},
      {"no tenant", [](Grant& g) { g.TenantID.clear(); }, later,
       "invalid signed technician grant: required fields are missing", ErrInvalidGrant},
      {"other device", [](Grant& g) { g.DeviceID = "d-2"; }, later, "grant belongs to another device",
       ErrGrantWrongDevice},
      {"expired", [](Grant&) {}, kT0.Add(10min), "technician grant has expired", ErrGrantExpired},
      {"RSA key", [&](Grant& g) { g.SSHPublicKey = rsa; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"ECDSA key", [&](Grant& g) { g.SSHPublicKey = ecdsa; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"not a key", [](Grant& g) { g.SSHPublicKey = "hello"; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      // The field holds exactly one key line: nothing before or after it is skipped over.
      {"key with a final line feed", [](Grant& g) { g.SSHPublicKey += "\n"; }, later,
       "", {}},
      {"unparsable line, then a valid key", [](Grant& g) { g.SSHPublicKey = "hello\n" + g.SSHPublicKey; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"RSA line, then a valid key", [&](Grant& g) { g.SSHPublicKey = rsa + "\n" + g.SSHPublicKey; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"comment line, then a valid key", [](Grant& g) { g.SSHPublicKey = "# tech\n" + g.SSHPublicKey; },
       later, "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"blank line, then a valid key", [](Grant& g) { g.SSHPublicKey = "\r\n" + g.SSHPublicKey; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"valid key, then a second line", [&](Grant& g) { g.SSHPublicKey += "\n" + rsa; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"the valid key twice", [](Grant& g) { g.SSHPublicKey += "\n" + g.SSHPublicKey; }, later,
       "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"ed25519 type over a broken key", [](Grant& g) { g.SSHPublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA=="; },
       later, "invalid signed technician grant: technician key must be Ed25519", ErrInvalidGrant},
      {"not yet valid is still applied", [](Grant& g) { g.NotBefore = kT0.Add(5min); }, kT0, "", {}},
  };
  for (const auto& c : cases) {
    auto m = Manager::New("d-1", issuer_.Public());
    ASSERT_TRUE(m);
    Grant g = baseGrant(tech_.Public());
    c.edit(g);
    Signed s = sign(issuer_, g);
    auto r = (*m)->Apply(s.payload, s.signature, c.now);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, g) << c.name;
      EXPECT_EQ((*m)->Current(), g) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      EXPECT_TRUE(Is(r.error(), c.sentinel)) << c.name;
      EXPECT_FALSE((*m)->Current()) << c.name;
    }
  }
}

TEST_F(GrantTest, SignatureCoversExactBytes) {
  Grant g = baseGrant(tech_.Public());
  Signed s = sign(issuer_, g);
  auto sg = DecodeSignedGrant("{\"signature\":\"" + s.signature + "\",\"payload\":" + s.payload + "}");
  ASSERT_TRUE(sg);
  EXPECT_EQ(sg->Payload.Text(), s.payload);

  struct Case {
    std::string name;
    std::string payload;
    std::string signature;
    std::string want;
  };
  std::string reindented = *json::EncodeIndent(g, "", "  ");
  std::string padded = s.signature + "==";
  std::string otherIssuer = Issuer().Sign(s.payload);
  std::string undecodable = "{\"version\":1,";
  std::vector<Case> cases = {
      {"re-indented payload", reindented, s.signature, "invalid signed technician grant"},
      {"trailing space", s.payload + " ", s.signature, "invalid signed technician grant"},
      {"padded signature", s.payload, padded, "invalid signed technician grant"},
      {"standard alphabet", s.payload, "+/" + s.signature.substr(2), "invalid signed technician grant"},
      {"another issuer", s.payload, otherIssuer, "invalid signed technician grant"},
      {"empty signature", s.payload, "", "invalid signed technician grant"},
      {"signed but not JSON", undecodable, issuer_.Sign(undecodable),
       "invalid signed technician grant: decode payload: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = manager_->Apply(c.payload, c.signature, kT0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrInvalidGrant)) << c.name;
  }
  EXPECT_FALSE(manager_->Current());
  EXPECT_TRUE(changes_.empty());

  // Member names match without regard to case, unknown members are ignored, as signed.
  std::string loose = s.payload;
  loose.replace(loose.find("\"grant_id\""), 10, "\"GRANT_ID\"");
  loose.insert(1, "\"extra\":[1,2],");
  auto r = manager_->Apply(loose, issuer_.Sign(loose), kT0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->GrantID, "g-1");
}

TEST_F(GrantTest, NewerReplacesOlderRefused) {
  Grant first = baseGrant(tech_.Public());
  ASSERT_TRUE(apply(first, kT0));

  Grant same = first;  // same IssuedAt replaces
  same.GrantID = "g-2";
  same.SSHPublicKey = other_.Public().AuthorizedKey();
  ASSERT_TRUE(apply(same, kT0));
  EXPECT_EQ(manager_->Current()->GrantID, "g-2");
  EXPECT_FALSE(manager_->Authorize("vexil", other_.Public(), kT0));
  EXPECT_TRUE(SameError(manager_->Authorize("vexil", tech_.Public(), kT0), ErrKeyNotAuthorized));

  Grant older = first;
  older.GrantID = "g-0";
  older.IssuedAt = kT0.Add(-1s);
  auto r = apply(older, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signed technician grant: grant is older than the active grant");
  EXPECT_EQ(manager_->Current()->GrantID, "g-2");

  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_FALSE(changes_[0].first);
  EXPECT_EQ(changes_[0].second->GrantID, "g-1");
  EXPECT_EQ(changes_[1].first->GrantID, "g-1");
  EXPECT_EQ(changes_[1].second->GrantID, "g-2");
}

TEST_F(GrantTest, Authorize) {
  Grant g = baseGrant(tech_.Public());
  g.NotBefore = kT0.Add(1min);
  EXPECT_TRUE(SameError(manager_->Authorize("vexil", tech_.Public(), kT0), ErrNoActiveGrant));
  ASSERT_TRUE(apply(g, kT0));

  struct Case {
    std::string name;
    std::string user;
    const ssh::PublicKey* key;
    Time at;
    Error want;
  };
  std::vector<Case> cases = {
      {"before not-before", "vexil", &tech_.Public(), kT0.Add(59s), ErrNoActiveGrant},
      {"rescue user", "vexil-rescue", &tech_.Public(), kT0.Add(2min), ErrUserNotAllowed},
      {"other key", "vexil", &other_.Public(), kT0.Add(2min), ErrKeyNotAuthorized},
      {"at not-before", "vexil", &tech_.Public(), kT0.Add(1min), {}},
      {"last moment", "vexil", &tech_.Public(), kT0.Add(10min - 1ns), {}},
  };
  for (const auto& c : cases) {
    Error err = manager_->Authorize(c.user, *c.key, c.at);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(SameError(err, c.want)) << c.name << ": " << err.Message();
    }
    EXPECT_TRUE(manager_->Current()) << c.name;  // none of these drops the grant
  }
  EXPECT_EQ(manager_->Authorize("vexil-rescue", tech_.Public(), kT0.Add(2min)).Message(), "ssh user is not allowed");

  // At expiry the grant goes.
  Error err = manager_->Authorize("vexil", tech_.Public(), kT0.Add(10min));
  EXPECT_EQ(err.Message(), "technician grant has expired");
  EXPECT_FALSE(manager_->Current());
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[1].first->GrantID, "g-1");
  EXPECT_FALSE(changes_[1].second);
  EXPECT_TRUE(SameError(manager_->Authorize("vexil", tech_.Public(), kT0.Add(10min)), ErrNoActiveGrant));

  // Through the SSH server's interface.
  ASSERT_TRUE(apply(baseGrant(tech_.Public()), kT0));
  std::shared_ptr<transport::KeyAuthorizer> authorizer = manager_;
  EXPECT_FALSE(authorizer->Authorize("vexil", tech_.Public(), kT0.Add(1min)));
}

TEST_F(GrantTest, ClearExpired) {
  ASSERT_TRUE(apply(baseGrant(tech_.Public()), kT0));
  EXPECT_FALSE(manager_->ClearExpired(kT0.Add(10min - 1ns)));
  EXPECT_TRUE(manager_->Current());
  EXPECT_TRUE(manager_->ClearExpired(kT0.Add(10min)));
  EXPECT_FALSE(manager_->Current());
  EXPECT_FALSE(manager_->ClearExpired(kT0.Add(10min)));
  ASSERT_EQ(changes_.size(), 2u);
}

TEST_F(GrantTest, RevokedLeaseIsRememberedFor25Minutes) {
  ASSERT_TRUE(apply(baseGrant(tech_.Public()), kT0));
  clock_ = kT0.Add(1min);
  EXPECT_TRUE(manager_->Revoke("l-1", ""));
  EXPECT_FALSE(manager_->Current());

  // A fresh grant for the revoked lease.
  Grant again = baseGrant(tech_.Public());
  again.GrantID = "g-2";
  again.IssuedAt = again.NotBefore = kT0.Add(25min);
  again.ExpiresAt = again.IssuedAt.Add(10min);
  auto r = apply(again, kT0.Add(26min - 1ns));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signed technician grant: lease was revoked");
  ASSERT_TRUE(apply(again, kT0.Add(26min))) << "memory ends 25 minutes after the revocation";

  // A revoked grant id.
  clock_ = kT0.Add(27min);
  EXPECT_TRUE(manager_->Revoke("", "g-2"));
  Grant other = again;
  other.LeaseID = "l-9";
  r = apply(other, kT0.Add(27min));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signed technician grant: grant was revoked");
}

TEST_F(GrantTest, RevokeMatching) {
  ASSERT_TRUE(apply(baseGrant(tech_.Public()), kT0));
  // A lease that does not match: remembered, the grant stays.
  EXPECT_FALSE(manager_->Revoke("l-other", ""));
  EXPECT_TRUE(manager_->Current());
  Grant forOther = baseGrant(tech_.Public());
  forOther.LeaseID = "l-other";
  forOther.GrantID = "g-x";
  EXPECT_EQ(apply(forOther, kT0).error().Message(), "invalid signed technician grant: lease was revoked");

  // Lease matches but grant id does not.
  EXPECT_FALSE(manager_->Revoke("l-1", "g-other"));
  EXPECT_TRUE(manager_->Current());
  EXPECT_EQ(changes_.size(), 1u);

  // RevokeAll records both identifiers: the same signed grant replayed is refused.
  Signed s = sign(issuer_, baseGrant(tech_.Public()));
  EXPECT_TRUE(manager_->RevokeAll());
  EXPECT_FALSE(manager_->RevokeAll());
  auto r = manager_->Apply(s.payload, s.signature, kT0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid signed technician grant: lease was revoked");
  Grant newLease = baseGrant(tech_.Public());
  newLease.LeaseID = "l-2";
  EXPECT_EQ(apply(newLease, kT0).error().Message(), "invalid signed technician grant: grant was revoked");
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[1].first->GrantID, "g-1");
  EXPECT_FALSE(changes_[1].second);
}

TEST(GrantManager, Construction) {
  Issuer issuer;
  EXPECT_EQ(Manager::New("", issuer.Public()).error().Message(), "device id and virtual user are required");
  Bytes shortKey(31, 1);
  Bytes longKey(33, 1);
  EXPECT_EQ(Manager::New("d-1", shortKey).error().Message(), "Bridge grant issuer key is invalid");
  EXPECT_EQ(Manager::New("d-1", longKey).error().Message(), "Bridge grant issuer key is invalid");
}

// The SSH server asks from many connection tasks while the device channel applies and revokes.
TEST_F(GrantTest, ConcurrentAuthorizeDuringApplyAndRevoke) {
  std::vector<Signed> grants;
  for (int i = 0; i < 50; ++i) {
    Grant g = baseGrant(i % 2 ? other_.Public() : tech_.Public());
    g.GrantID = "g-" + std::to_string(i);
    g.LeaseID = "l-" + std::to_string(i);
    g.IssuedAt = kT0.Add(std::chrono::seconds(i));
    g.NotBefore = kT0;
    g.ExpiresAt = kT0.Add(15min);
    grants.push_back(sign(issuer_, g));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> admitted{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const ssh::PublicKey& key = t % 2 ? other_.Public() : tech_.Public();
      while (!stop.load()) {
        Error err = manager_->Authorize("vexil", key, kT0.Add(5min));
        if (!err) {
          ++admitted;
        } else if (!SameError(err, ErrKeyNotAuthorized) && !SameError(err, ErrNoActiveGrant)) {
          ++unexpected;
        }
        if (auto cur = manager_->Current(); cur && cur->DeviceID != "d-1") ++unexpected;
      }
    });
  }
  for (std::size_t i = 0; i < grants.size(); ++i) {
    auto r = manager_->Apply(grants[i].payload, grants[i].signature, kT0.Add(5min));
    EXPECT_TRUE(r) << i << ": " << r.error().Message();
    if (i % 7 == 6) (void)manager_->RevokeAll();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(manager_->Current()->GrantID, "g-49");
}

}  // namespace
}  // namespace vexil::access
