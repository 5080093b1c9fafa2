#pragma once
// The development Bridge (kernel-picked ports) with one enrolled device, and a device channel
// client and controller set up for it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "devicechannel/client.hpp"
#include "devicechannel/controller.hpp"
#include "net/http.hpp"
#include "relay/relay.hpp"
#include "ssh/private_key.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/devbridge_device.hpp"
#include "support/devbridge_enrollment.hpp"

namespace vexil::devicechannel {
namespace {

namespace asio = boost::asio;
using testing::DevBridge;
using testing::DeviceAdmin;
using testing::DeviceChannelView;
using testing::GetDeviceChannel;
using testing::PushDeviceGrant;
using testing::RunCo;
using ::testing::StartsWith;

struct Enrolled {
  std::string device_id;
  std::string credential;  // unpadded base64url, as enrollment returns it
  std::string issuer_key;  // the same for the grant-issuer public key
};

struct ConsumeAnswer {
  std::string device_id;
  std::string device_credential;
  std::string grant_issuer_public_key;
};

}  // namespace
}  // namespace vexil::devicechannel

template <>
inline constexpr auto vexil::json::kFields<vexil::devicechannel::ConsumeAnswer> = vexil::json::Fields(
    vexil::json::Field("device_id", &vexil::devicechannel::ConsumeAnswer::device_id),
    vexil::json::Field("device_credential", &vexil::devicechannel::ConsumeAnswer::device_credential),
    vexil::json::Field("grant_issuer_public_key", &vexil::devicechannel::ConsumeAnswer::grant_issuer_public_key));

namespace vexil::devicechannel {
namespace {

// Waits (bounded) for a condition that another process brings about; the test fails if it never holds.
[[maybe_unused]] asio::awaitable<bool> waitFor(std::function<bool()> pred) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000; ++i) {
    if (pred()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return pred();
}

class DevBridgeChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    testing::DevBridgeOptions options;
    options.port = 0;
    options.admin_port = 0;
    configure(options);
    Error err = bridge_.Start(options);
    ASSERT_FALSE(err) << err.Message();
    Result<Enrolled> device = enroll();
    ASSERT_TRUE(device.ok()) << device.error().Message();
    device_ = *device;
  }

  // Changes the Bridge's options before it starts.
  virtual void configure(testing::DevBridgeOptions&) {}

  Result<Enrolled> enroll() {
    Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge_, "t-channel");
    if (!code) return code.error();
    std::optional<Result<net::Response>> answer;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient http({.timeout = std::chrono::seconds(20)});
      net::Request req{.method = "POST", .url = bridge_.URL() + "/api/v1/device-enrollments/consume"};
      req.body = R"({"enrollment_code":")" + code->code +
                 R"(","platform":"linux-x64","transport_capabilities":["relay-v1"],"host_version":"1.2.3"})";
      req.headers.Set("Content-Type", "application/json");
      answer.emplace(co_await http.Do(Context::Background(), std::move(req)));
    }());
    if (!*answer) return answer->error();
    if ((*answer)->status_code != 201) return Errorf("consume: %s", (*answer)->Status());
    ConsumeAnswer body;
    if (Error e = json::Decode((*answer)->body, body)) return e;
    return Enrolled{body.device_id, body.device_credential, body.grant_issuer_public_key};
  }

  // A client for the enrolled device whose messages go to the controller.
  void prepare(Client& client, Controller& controller, std::chrono::milliseconds heartbeat = std::chrono::seconds(30)) {
    client.BridgeURL = bridge_.URL();
    client.DeviceCredential = *encoding::DecodeBase64URL(device_.credential);
    client.HeartbeatInterval = heartbeat;
    client.Handler = [&controller](Context c, Message m) { return controller.Handle(std::move(c), std::move(m)); };
  }

  std::shared_ptr<access::Manager> newGrants() {
    Result<Bytes> issuer = encoding::DecodeBase64URL(device_.issuer_key);
    EXPECT_TRUE(issuer.ok());
    auto m = access::Manager::New(device_.device_id, *issuer);
    EXPECT_TRUE(m.ok());
    return *m;
  }

  Resume resume(std::string boot = "boot-7") const {
    Resume r;
    r.TransportCapabilities = {"relay-v1"};
    r.ActiveTransport = "relay-v1";
    r.Platform = "linux-x64";
    r.DeviceID = device_.device_id;
    r.HostVersion = "1.2.3";
    r.BootID = std::move(boot);
    r.BridgeURL = bridge_.URL();
    return r;
  }

  DeviceChannelView view() {
    Result<DeviceChannelView> v = GetDeviceChannel(bridge_, device_.device_id);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v ? *v : DeviceChannelView{};
  }

  std::string send(const std::string& path, const std::string& body) {
    Result<std::string> r = DeviceAdmin(bridge_, path, body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r ? *r : std::string();
  }

  std::string deviceField() const { return R"("device_id":")" + device_.device_id + R"(")"; }

  // Starts Run as a task; `ended` holds its error once it returns.
  void start(Client& client, Context ctx, std::optional<Error>& ended, Resume r) {
    asio::co_spawn(io_, [&client, ctx, &ended, r]() -> asio::awaitable<void> { ended = co_await client.Run(ctx, r); },
                   asio::detached);
  }

  asio::io_context io_;
  DevBridge bridge_;
  Enrolled device_;
};

}  // namespace
}  // namespace vexil::devicechannel
