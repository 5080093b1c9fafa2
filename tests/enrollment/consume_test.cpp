// Enrollment consume against the running development Bridge over real TLS, with its injected
// faults for every check of a 201 answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "access/grant.hpp"
#include "base/json.hpp"
#include "enrollment/consume.hpp"
#include "net/http.hpp"
#include "ssh/private_key.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/devbridge_enrollment.hpp"

namespace vexil::enrollment {
namespace {

namespace asio = boost::asio;

struct FaultBody {
  int status = 0;
  std::string location;
  std::optional<std::string> platform;
  std::optional<std::string> device_credential;
  std::optional<std::string> grant_issuer_public_key;
  std::optional<std::string> transport;
  std::string tailnet_auth_key;
  std::string body;
};
using testing::ConsumeRecord;
using Device = testing::EnrolledDevice;
using Overview = testing::EnrollmentOverview;

}  // namespace
}  // namespace vexil::enrollment

namespace vexil::json {
using namespace vexil::enrollment;
template <>
inline constexpr auto kFields<FaultBody> = Fields(
    Field("status", &FaultBody::status), Field("location", &FaultBody::location, kOmitEmpty),
    Field("platform", &FaultBody::platform, kOmitEmpty),
    Field("device_credential", &FaultBody::device_credential, kOmitEmpty),
    Field("grant_issuer_public_key", &FaultBody::grant_issuer_public_key, kOmitEmpty),
    Field("transport", &FaultBody::transport, kOmitEmpty),
    Field("tailnet_auth_key", &FaultBody::tailnet_auth_key, kOmitEmpty), Field("body", &FaultBody::body, kOmitEmpty));
}  // namespace vexil::json

namespace vexil::enrollment {
namespace {

class ConsumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // Ports the kernel picks: the consume client is given the Bridge URL, so it need not be the build's.
    Error err = bridge_.Start(testing::DevBridgeOptions{.port = 0, .admin_port = 0});
    ASSERT_FALSE(err) << err.Message();
  }

  std::string newCode(const std::string& tenant = "t-test") {
    auto code = testing::NewEnrollmentCode(bridge_, tenant);
    EXPECT_TRUE(code) << code.error().Message();
    return code ? code->code : "";
  }

  void fault(const FaultBody& f) {
    auto r = bridge_.Admin("POST", "/admin/v1/enrollment-faults", *json::Encode(f));
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
  }

  Overview overview() {
    auto o = testing::GetEnrollmentOverview(bridge_);
    EXPECT_TRUE(o) << o.error().Message();
    return o ? *o : Overview{};
  }

  Result<persistent::Enrollment> consume(const std::string& code, const std::string& fingerprint = "",
                                         std::optional<std::string> url = std::nullopt) {
    std::optional<Result<persistent::Enrollment>> out;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      out.emplace(co_await Client().ConsumeBound(Context::Background(), url.value_or(bridge_.URL() + "/"), code,
                                                 "0.16.3", fingerprint));
    }());
    return std::move(*out);
  }

  testing::DevBridge bridge_;
  asio::io_context io_;
};

TEST_F(ConsumeTest, EnrollsOnceAndGrantsVerifyWithTheIssuedKey) {
  const std::string code = newCode("t-42");
  const Time before = Time::Now();
  auto e = consume(code, "SHA256:fingerprint");
  ASSERT_TRUE(e) << e.error().Message();

  Overview o = overview();
  ASSERT_EQ(o.devices.size(), 1u);
  ASSERT_EQ(o.consumes.size(), 1u);
  EXPECT_EQ(e->state.ActiveTransport, "relay-v1");
  EXPECT_EQ(e->state.Version, 2);
  EXPECT_EQ(e->state.DeviceID, o.devices[0].device_id);
  EXPECT_EQ(e->state.TenantID, "t-42");
  EXPECT_EQ(e->state.BridgeURL, bridge_.URL());  // the trailing "/" removed
  EXPECT_EQ(e->state.HostVersion, "0.16.3");
  EXPECT_FALSE(e->state.RegisteredAt.Before(before));
  EXPECT_EQ(encoding::Base64URL(e->state.GrantIssuerPublicKey), o.grant_issuer_public_key);
  EXPECT_EQ(encoding::Base64URL(e->secrets.DeviceCredential), o.devices[0].device_credential);
  EXPECT_EQ(e->secrets.HostKeySeed.size(), 32u);
  EXPECT_TRUE(e->secrets.CredentialTenantID.empty());
  EXPECT_FALSE(persistent::validate(*e)) << "ready for the store once the tenant defaults";

  const ConsumeRecord& rec = o.consumes[0];
  EXPECT_EQ(rec.platform, "linux-x64");
  EXPECT_EQ(rec.operating_system, "linux");
  EXPECT_EQ(rec.architecture, "amd64");
  EXPECT_FALSE(rec.machine_name.empty());
  EXPECT_EQ(rec.host_version, "0.16.3");
  EXPECT_EQ(rec.rescue_session_fingerprint, "SHA256:fingerprint");
  EXPECT_EQ(rec.transport_capabilities, std::vector<std::string>{"relay-v1"});
  EXPECT_EQ(rec.content_type, "application/json");

  // The issuer key the device received verifies what the Bridge signs.
  auto m = access::Manager::New(e->state.DeviceID, e->state.GrantIssuerPublicKey);
  ASSERT_TRUE(m);
  EXPECT_TRUE(Is((*m)->Apply("{}", encoding::Base64URL(Bytes(64)), Time::Now()).error(), access::ErrInvalidGrant));

  // The code is spent.
  auto again = consume(code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "consume enrollment: Bridge returned HTTP 410");
  EXPECT_EQ(ConsumeStatus(again.error()), 410);
  EXPECT_EQ(again.error().Message().find(code), std::string::npos);
}

TEST_F(ConsumeTest, ChecksInOrder) {
  const std::string goodKey = encoding::Base64URL(Bytes(32, 9));
  struct Case {
    std::string name;
    FaultBody fault;
    std::string want;       // exact text; empty: enrolled
    std::optional<int> status;
    Error sentinel;
  };
  auto f = [](auto edit) {
    FaultBody b;
    edit(b);
    return b;
  };
  std::vector<Case> cases = {
      {"201 as is", {}, "", {}, {}},
      {"200 is not 201", f([](FaultBody& b) { b.status = 200; }), "consume enrollment: Bridge returned HTTP 200", 200, {}},
      {"500", f([](FaultBody& b) { b.status = 500; }), "consume enrollment: Bridge returned HTTP 500", 500, {}},
      {"empty platform", f([](FaultBody& b) { b.platform = ""; }), "", {}, {}},
      {"other platform", f([](FaultBody& b) { b.platform = "win-x64"; }),
       "Bridge enrollment platform does not match this Host", {}, {}},
      {"platform before credential", f([](FaultBody& b) { b.platform = "mac"; b.device_credential = ""; }),
       "Bridge enrollment platform does not match this Host", {}, {}},
      {"empty credential", f([](FaultBody& b) { b.device_credential = ""; }),
       "Bridge returned invalid device credential", {}, {}},
      {"padded credential", f([](FaultBody& b) { b.device_credential = "Y3JlZA=="; }),
       "Bridge returned invalid device credential", {}, {}},
      {"standard-alphabet credential", f([](FaultBody& b) { b.device_credential = "ab+/"; }),
       "Bridge returned invalid device credential", {}, {}},
      {"credential before key", f([](FaultBody& b) { b.device_credential = "!"; b.grant_issuer_public_key = ""; }),
       "Bridge returned invalid device credential", {}, {}},
      {"31-byte key", f([](FaultBody& b) { b.grant_issuer_public_key = encoding::Base64URL(Bytes(31, 1)); }),
       "Bridge returned invalid grant issuer key", {}, {}},
      {"padded key", f([&](FaultBody& b) { b.grant_issuer_public_key = goodKey + "="; }),
       "Bridge returned invalid grant issuer key", {}, {}},
      {"key before transport", f([](FaultBody& b) { b.grant_issuer_public_key = ""; b.transport = "absent"; }),
       "Bridge returned invalid grant issuer key", {}, {}},
      {"no transport", f([](FaultBody& b) { b.transport = "absent"; }), persistent::ErrLegacyTransport.Message(), {},
       persistent::ErrLegacyTransport},
      {"tailscale transport", f([](FaultBody& b) { b.transport = "tailscale-v1"; }),
       persistent::ErrLegacyTransport.Message(), {}, persistent::ErrLegacyTransport},
      {"unknown transport", f([](FaultBody& b) { b.transport = "wireguard-v1"; }),
       "Bridge returned unsupported transport", {}, {}},
      {"transport before tailnet key", f([](FaultBody& b) { b.transport = "absent"; b.tailnet_auth_key = "tskey"; }),
       persistent::ErrLegacyTransport.Message(), {}, persistent::ErrLegacyTransport},
      {"tailnet key with relay", f([](FaultBody& b) { b.tailnet_auth_key = "tskey"; }),
       "Bridge returned a legacy credential for relay enrollment", {}, {}},
      {"not JSON", f([](FaultBody& b) { b.body = "<html>"; }),
       "decode enrollment: invalid character '<' looking for beginning of value", {}, {}},
  };
  for (const auto& c : cases) {
    const std::string code = newCode();
    if (c.name != "201 as is") fault(c.fault);
    auto e = consume(code);
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.name << ": " << e.error().Message();
      continue;
    }
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().Message(), c.want) << c.name;
    EXPECT_EQ(ConsumeStatus(e.error()), c.status) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(Is(e.error(), c.sentinel)) << c.name;
    }
    EXPECT_EQ(e.error().Message().find(code), std::string::npos) << c.name;
  }
}

TEST_F(ConsumeTest, Redirects) {
  // 307 and 308 repeat the POST with its body: the code is consumed at the target.
  for (int status : {307, 308}) {
    fault(FaultBody{.status = status});
    auto e = consume(newCode());
    EXPECT_TRUE(e) << status << ": " << e.error().Message();
  }
  Overview o = overview();
  ASSERT_EQ(o.consumes.size(), 4u);
  EXPECT_EQ(o.consumes[0].status, 307);
  EXPECT_EQ(o.consumes[1].status, 201);
  EXPECT_EQ(o.consumes[1].platform, "linux-x64");
  EXPECT_EQ(o.consumes[3].status, 201);

  // A redirect to an http: address is never followed: the body carries the code.
  const std::string code = newCode();
  fault(FaultBody{.status = 307, .location = "http://127.0.0.1:9/api/v1/device-enrollments/consume"});
  auto e = consume(code);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), net::ErrInsecureRedirect)) << e.error().Message();
  EXPECT_TRUE(e.error().Message().starts_with("consume enrollment: ")) << e.error().Message();
  EXPECT_EQ(e.error().Message().find(code), std::string::npos);
  EXPECT_EQ(overview().consumes.size(), 5u);
  // The code was not spent: it still enrolls.
  EXPECT_TRUE(consume(code));

  // An endless chain stops.
  auto r = bridge_.Admin("POST", "/admin/v1/enrollment-faults", "{\"status\":307,\"count\":12}");
  ASSERT_TRUE(r && r->status == 200);
  auto loop = consume(newCode());
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos) << loop.error().Message();
  ASSERT_TRUE(bridge_.Admin("DELETE", "/admin/v1/enrollment-faults"));
}

TEST_F(ConsumeTest, UnknownAndExpiredCodes) {
  auto unknown = consume(std::string(64, 'a'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ConsumeStatus(unknown.error()), 410);

  auto r = bridge_.Admin("POST", "/admin/v1/enrollment-codes", "{\"expires_in_seconds\":-1}");
  ASSERT_TRUE(r && r->status == 201);
  testing::EnrollmentCode a;
  ASSERT_FALSE(json::Decode(r->body, a));
  auto expired = consume(a.code);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "consume enrollment: Bridge returned HTTP 410");
}

}  // namespace
}  // namespace vexil::enrollment
