// Redemption against the running development Bridge over real TLS.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "bootstrap/bootstrap.hpp"
#include "net/dev_cert.hpp"
#include "net/tls.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"

namespace vexil::bootstrap {
namespace {

namespace asio = boost::asio;

class RedeemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
    ASSERT_TRUE(code) << code.error().Message();
    code_ = *code;
  }

  Result<std::string> redeem(const std::string& code, const std::string& url, const Client& client = Client()) {
    std::optional<Result<std::string>> out;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      out.emplace(co_await client.Redeem(Context::Background(), url, code));
    }());
    return std::move(*out);
  }
  Result<std::string> redeem(const std::string& code) { return redeem(code, bridge_.URL()); }

  Resolved resolve(const Config& config) {
    std::optional<Resolved> out;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      out.emplace(co_await ResolveCapsule(Context::Background(), config));
    }());
    return std::move(*out);
  }

  Config configFor(const std::string& executable) {
    Config c;
    c.Executable = executable;
    c.IssuerKey = *capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey);
    c.BridgeURL = std::string(build::kBridgeURL);
    return c;
  }

  std::size_t redemptionCount() {
    Result<devbridge::AdminResponse> r = bridge_.Admin("GET", "/admin/v1/redemptions");
    json::Value v;
    if (!r || json::Decode(r->body, v)) return 0;
    return v.Find("redemptions")->GetArray()->size();
  }

  void fault(testing::DevBridgeFault f) {
    Error err = bridge_.InjectFault(f);
    ASSERT_FALSE(err) << err.Message();
  }

  testing::DevBridge bridge_;
  testing::DevBridgeCode code_;
  asio::io_context io_;
};

TEST_F(RedeemTest, RescueFileNameResolvesToTheSessionCapsule) {
  Resolved r = resolve(configFor("/tmp/dl/vexil-rescue-" + code_.code + ".exe"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Token, code_.capsule);
  EXPECT_EQ(r.Capsule.SessionCode, code_.session_code);
  ASSERT_TRUE(r.Capsule.Relay);
  EXPECT_EQ(r.Capsule.Relay->SessionID, code_.session_id);
  EXPECT_EQ(r.Capsule.Relay->HostCredential, code_.host_credential);

  // What the Bridge received.
  Result<devbridge::AdminResponse> log = bridge_.Admin("GET", "/admin/v1/redemptions");
  ASSERT_TRUE(log);
  json::Value v;
  ASSERT_FALSE(json::Decode(log->body, v));
  const json::Value& last = v.Find("redemptions")->GetArray()->back();
  EXPECT_EQ(*last.Find("code")->String(), code_.code);
  EXPECT_EQ(*last.Find("platform")->String(), build::kPlatform);
  EXPECT_EQ(*last.Find("user_agent")->String(), "Vexil-Rescue-Host");
  EXPECT_EQ(*last.Find("content_type")->String(), "application/json");

  // The code stays redeemable while its session lives (a restarted owner gets the same capsule).
  Result<std::string> again = redeem(code_.code);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, code_.capsule);
}

TEST_F(RedeemTest, CodeInUpperCaseNameKeepsItsCase) {
  // A code with letters of both cases, redeemed through an upper-case prefix and extension.
  Result<testing::DevBridgeCode> mixed =
      bridge_.CreateCode(testing::NewTechnicianKey(), std::nullopt, "MixedCase_code-0123xyz");
  ASSERT_TRUE(mixed) << mixed.error().Message();
  Resolved r = resolve(configFor("VEXIL-RESCUE-MixedCase_code-0123xyz.EXE"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Token, mixed->capsule);
}

TEST_F(RedeemTest, BridgeAnswersReportedAsSpecified) {
  const std::string prefix = "redeem Rescue bootstrap: ";
  struct Case {
    const char* name;
    testing::DevBridgeFault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"redirect, not followed", {.status = 302, .location = bridge_.URL() + "/api/v1/rescue-bootstraps/redeem"},
       prefix + "Bridge returned HTTP 302"},
      {"permanent redirect", {.status = 308}, prefix + "Bridge returned HTTP 308"},
      {"server error", {.status = 500}, prefix + "Bridge returned HTTP 500"},
      {"JSON ending past the read limit", {.oversized = true}, prefix + "Bridge returned an invalid response"},
      {"blank capsule", {.blank_capsule = true}, prefix + "Bridge returned an invalid response"},
  };
  for (const auto& c : cases) {
    fault(c.fault);
    const std::size_t before = redemptionCount();
    Result<std::string> got = redeem(code_.code);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // One request reached the Bridge: a redirect was not followed.
    EXPECT_EQ(redemptionCount(), before + 1) << c.name;
  }
  // The faults took the place of single answers; the code still redeems.
  Result<std::string> ok = redeem(code_.code);
  ASSERT_TRUE(ok) << ok.error().Message();
}

TEST_F(RedeemTest, TamperedCapsuleFailsItsIntegrityCheck) {
  fault({.tampered_capsule = true});
  Resolved r = resolve(configFor("vexil-rescue-" + code_.code + ".exe"));
  EXPECT_TRUE(Is(r.Err, capsule::ErrCapsuleIntegrity)) << r.Err.Message();
  EXPECT_FALSE(r.Token.empty());
}

TEST_F(RedeemTest, SpentAndUnknownCodesAreGone) {
  ASSERT_FALSE(bridge_.EndSession(code_.session_id));
  for (const std::string& code : {code_.code, std::string("AAAAAAAAAAAAAAAAAAAAAA")}) {
    Resolved r = resolve(configFor("vexil-rescue-" + code + ".exe"));
    EXPECT_EQ(r.Err.Message(), "redeem Rescue bootstrap: Bridge returned HTTP 410") << code;
  }
}

TEST_F(RedeemTest, RenamedFileFailsBeforeAnyRequest) {
  const std::size_t before = redemptionCount();
  Resolved r = resolve(configFor("/tmp/vexil-rescue-" + code_.code + " (1).exe"));
  EXPECT_TRUE(Is(r.Err, ErrInvalidFileName)) << r.Err.Message();
  EXPECT_EQ(redemptionCount(), before);
}

TEST_F(RedeemTest, ClientTimeOutEndsASlowAnswer) {
  fault({.delay_ms = 5000});
  net::HttpClient http({.timeout = std::chrono::milliseconds(500)});
  Result<std::string> got = redeem(code_.code, bridge_.URL(), Client(http));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("redeem Rescue bootstrap: ")) << got.error().Message();
}

TEST_F(RedeemTest, CertificateChecks) {
  // The certificate names localhost and 127.0.0.1: both are accepted.
  Result<std::string> byAddress = redeem(code_.code, "https://127.0.0.1:" + std::to_string(bridge_.Port()));
  ASSERT_TRUE(byAddress) << byAddress.error().Message();

  // A certificate (from the trusted CA) for another name.
  fault({.endpoint = "tls"});
  Result<std::string> wrongName = redeem(code_.code);
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Message().find("tls: failed to verify certificate: x509: "), std::string::npos)
      << wrongName.error().Message();
  EXPECT_TRUE(wrongName.error().Message().starts_with("redeem Rescue bootstrap: Post ")) << wrongName.error().Message();

  // A client that trusts only another CA.
  Result<net::DevCertificate> otherCA = net::NewDevCA("Other CA");
  ASSERT_TRUE(otherCA);
  const std::string otherFile = bridge_.StateDir() + "/other-ca.pem";
  std::ofstream(otherFile) << otherCA->cert_pem;
  ::setenv("SSL_CERT_FILE", otherFile.c_str(), 1);
  Result<net::TlsContextPtr> tls = net::NewClientTlsContext();
  ::setenv("SSL_CERT_FILE", bridge_.CAFile().c_str(), 1);
  ASSERT_TRUE(tls);
  net::HttpClient http({.timeout = std::chrono::seconds(15), .tls = *tls});
  Result<std::string> untrusted = redeem(code_.code, bridge_.URL(), Client(http));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls: failed to verify certificate: x509: "), std::string::npos)
      << untrusted.error().Message();
}

}  // namespace
}  // namespace vexil::bootstrap
