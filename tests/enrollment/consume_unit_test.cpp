#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/build_settings.hpp"
#include "enrollment/consume.hpp"

namespace vexil::enrollment {
namespace {

TEST(ConsumeURL, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"https://bridge.example", "https://bridge.example/api/v1/device-enrollments/consume"},
           {"https://bridge.example/", "https://bridge.example/api/v1/device-enrollments/consume"},
           {"https://bridge.example/prefix//", "https://bridge.example/prefix/api/v1/device-enrollments/consume"},
           {"HTTPS://bridge.example:8443/p", "https://bridge.example:8443/p/api/v1/device-enrollments/consume"},
           {"https://bridge.example/p?x=1#frag", "https://bridge.example/p/api/v1/device-enrollments/consume?x=1"},
           {"http://bridge.example", ""},
           {"https://", ""},
           {"https://:443", ""},
           {"bridge.example", ""},
           {"/relative", ""},
           {"", ""},
       }) {
    auto r = consumeURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), "Bridge URL must be an absolute HTTPS URL") << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(ConsumeErrorValue, CarriesStatus) {
  Error err = ConsumeError(410);
  EXPECT_EQ(err.Message(), "consume enrollment: Bridge returned HTTP 410");
  EXPECT_TRUE(Is(err, ErrConsumeRefused));
  EXPECT_EQ(ConsumeStatus(err), 410);
  Error wrapped = Errorf("enroll: %w", err);
  EXPECT_EQ(ConsumeStatus(wrapped), 410);
  EXPECT_EQ(ConsumeStatus(Join(Error::New("other"), wrapped)), 410);
  EXPECT_FALSE(ConsumeStatus(Error::New("consume enrollment: Bridge returned HTTP 500")));
  EXPECT_FALSE(ConsumeStatus(Error()));
}

TEST(MachineDescription, LinuxBuild) {
  ASSERT_EQ(build::kPlatform, std::string_view("linux-x64"));
  auto d = describeMachine();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Platform, "linux-x64");
  EXPECT_EQ(d->OperatingSystem, "linux");
  EXPECT_EQ(d->Architecture, "amd64");
  EXPECT_EQ(d->FallbackName, "linux-amd64");

  Request r = buildRequest(*d, "c0de", "1.2.3", "");
  EXPECT_FALSE(r.MachineName.empty());
  r.MachineName = "pc";
  EXPECT_EQ(*json::Encode(r),
            "{\"transport_capabilities\":[\"relay-v1\"],\"platform\":\"linux-x64\",\"enrollment_code\":\"c0de\","
            "\"host_version\":\"1.2.3\",\"operating_system\":\"linux\",\"architecture\":\"amd64\","
            "\"machine_name\":\"pc\"}");
  r.RescueSessionFingerprint = "SHA256:abc";
  EXPECT_NE(json::Encode(r)->find(",\"rescue_session_fingerprint\":\"SHA256:abc\"}"), std::string::npos);
}

TEST(ConsumeBound, BlankCodeNeverReachesTheNetwork) {
  boost::asio::io_context io;
  std::optional<Result<persistent::Enrollment>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Port 9 on loopback: a network attempt would fail with a transport error instead.
        out.emplace(co_await Client().ConsumeBound(Context::Background(), "https://127.0.0.1:9", " \t\n ", "1.0.0", ""));
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().Message(), "enrollment code is required");

  out.reset();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await Client().ConsumeBound(Context::Background(), "http://127.0.0.1:9", "code", "1.0.0", ""));
      },
      boost::asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error().Message(), "Bridge URL must be an absolute HTTPS URL");
}

TEST(EnrollmentFromResponse, RecordAndChecksInOrder) {
  auto d = *describeMachine();
  const std::string issuer = encoding::Base64URL(Bytes(32, 7));
  Response ok;
  ok.Transport = TransportDescriptor{"relay-v1"};
  ok.DeviceID = "d-1";
  ok.TenantID = "t-1";
  ok.DisplayName = "PC";
  ok.DeviceCredential = encoding::Base64URL(AsBytes("cred"));
  ok.GrantIssuerPublicKey = issuer;
  const Time now = Time::Date(2030, 1, 1);
  auto e = enrollmentFromResponse(ok, d, "https://b.example/prefix///", "2.0.0", now);
  ASSERT_TRUE(e) << e.error().Message();
  persistent::Enrollment want;
  want.state.ActiveTransport = "relay-v1";
  want.state.Version = 2;
  want.state.DeviceID = "d-1";
  want.state.TenantID = "t-1";
  want.state.DisplayName = "PC";
  want.state.BridgeURL = "https://b.example/prefix";
  want.state.GrantIssuerPublicKey = Bytes(32, 7);
  want.state.HostVersion = "2.0.0";
  want.state.RegisteredAt = now;
  want.secrets.DeviceCredential = Bytes{'c', 'r', 'e', 'd'};
  EXPECT_EQ(*e, want);
}

}  // namespace
}  // namespace vexil::enrollment
