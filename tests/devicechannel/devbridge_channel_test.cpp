// The device channel client and controller against the real development Bridge (kernel-picked
// ports): an enrolled device's resume and heartbeats as the Bridge records them, grants signed by
// the Bridge's grant-issuer key, revocations, notices, health, invalid grants, a refused
// credential, Bridge messages the Host refuses, and a relay offer that joins a technician.
#include "devicechannel/devbridge_channel_fixture.hpp"

namespace vexil::devicechannel {
namespace {

TEST_F(DevBridgeChannelTest, ResumeFirstThenHeartbeatsAndTheBridgeAnswers) {
  Client client;
  Controller controller;
  prepare(client, controller, std::chrono::milliseconds(100));
  std::vector<std::string> resumed;
  controller.OnResumed = [&](Context, Message m) -> asio::awaitable<Error> {
    resumed.push_back(m.type);
    co_return Error{};
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> ended;
  DeviceChannelView seen;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    start(client, ctx, ended, resume());
    EXPECT_TRUE(co_await waitFor([&] { return (seen = view()).heartbeats >= 2; }));
    cancel();
    EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
  }());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Message(), "context canceled");
  ASSERT_GE(seen.received.size(), 3u);
  EXPECT_EQ(seen.received[0].type, "device.resume");
  EXPECT_EQ(seen.received[0].message_id, "boot-7-resume");
  Resume got;
  ASSERT_FALSE(json::Decode(seen.received[0].payload.Text(), got));
  EXPECT_EQ(got.DeviceID, device_.device_id);
  EXPECT_EQ(got.Platform, "linux-x64");
  EXPECT_EQ(got.TransportCapabilities, std::vector<std::string>{"relay-v1"});
  EXPECT_EQ(seen.received[1].type, "device.heartbeat");
  EXPECT_EQ(seen.received[1].message_id, "boot-7-heartbeat-1");
  EXPECT_EQ(seen.received[2].message_id, "boot-7-heartbeat-2");
  EXPECT_EQ(resumed, std::vector<std::string>{"device.resumed"});
  EXPECT_TRUE(seen.last_error.empty()) << seen.last_error;
}

TEST_F(DevBridgeChannelTest, GrantsRevocationsNoticesAndHealth) {
  Client client;
  Controller controller;
  prepare(client, controller);
  controller.Grants = newGrants();
  const ssh::PrivateKey tech = *ssh::PrivateKey::Generate();
  const ssh::PrivateKey other = *ssh::PrivateKey::Generate();
  std::vector<std::string> events;
  controller.OnResumed = [&](Context c, Message) -> asio::awaitable<Error> {
    Result<Message> health = New(kHostHealth, "boot-7-health", Health{device_.device_id, "1.2.3", "rel-1", "healthy", {}},
                                 Time::Now());
    if (!health) co_return health.error();
    co_return co_await client.Send(c, std::move(*health));
  };
  controller.OnHealthAcknowledged = [&](Context, HealthAck ack) -> asio::awaitable<Error> {
    events.push_back("health_ack " + ack.ReleaseID + " " + ack.Version);
    co_return Error{};
  };
  controller.OnDeviceRevoked = [&](std::string reason) { events.push_back("revoked " + reason); };
  controller.OnUpdate = [&](Context, UpdateNotice n) -> asio::awaitable<Error> {
    events.push_back("update " + n.ReleaseID + " " + n.Version);
    co_return Error{};
  };

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> ended;
  auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  RunCo(io_, [&]() -> asio::awaitable<void> {
    start(client, ctx, ended, resume());
    EXPECT_TRUE(co_await waitFor([&] { return has("health_ack rel-1 1.2.3"); }));

    Result<testing::PushedGrant> grant = PushDeviceGrant(bridge_, device_.device_id, tech.Public().AuthorizedKey());
    EXPECT_TRUE(grant.ok()) << grant.error().Message();
    EXPECT_TRUE(co_await waitFor([&] { return controller.Grants->Current().has_value(); }));
    EXPECT_FALSE(controller.Grants->Authorize("vexil", tech.Public(), Time::Now()));
    EXPECT_TRUE(Is(controller.Grants->Authorize("vexil", other.Public(), Time::Now()), access::ErrKeyNotAuthorized));

    // Any payload of "protocol.error" is accepted and changes nothing.
    send("/admin/v1/device-channel/messages", "{" + deviceField() + R"(,"type":"protocol.error","payload":{"error":"x"}})");
    send("/admin/v1/device-channel/revocations", "{" + deviceField() + R"(,"lease_id":")" + grant->lease_id + R"("})");
    EXPECT_TRUE(co_await waitFor([&] { return !controller.Grants->Current().has_value(); }));

    Result<testing::PushedGrant> again = PushDeviceGrant(bridge_, device_.device_id, tech.Public().AuthorizedKey());
    EXPECT_TRUE(again.ok());
    EXPECT_TRUE(co_await waitFor([&] { return controller.Grants->Current().has_value(); }));
    send("/admin/v1/device-channel/messages",
         "{" + deviceField() +
             R"(,"type":"host.update_notice","payload":{"release_id":"rel-2","version":"1.3.0","package_url":"https://x/p","sha256":"00","publisher":"CN=x"}})");
    send("/admin/v1/device-channel/revocations", "{" + deviceField() + R"(,"device":true,"reason":"retired"})");
    EXPECT_TRUE(co_await waitFor([&] { return has("revoked retired"); }));
    EXPECT_FALSE(controller.Grants->Current().has_value());
    EXPECT_TRUE(has("update rel-2 1.3.0"));
    EXPECT_FALSE(ended.has_value());  // nothing of this ended the channel
    cancel();
    EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
  }());
  DeviceChannelView seen = view();
  EXPECT_TRUE(seen.last_error.empty()) << seen.last_error;
  std::vector<std::string> types;
  for (const auto& m : seen.received) types.push_back(m.type);
  EXPECT_THAT(types, ::testing::Contains("host.health"));
}

TEST_F(DevBridgeChannelTest, InvalidGrantsAdmitNobodyAndEndTheChannel) {
  const ssh::PrivateKey tech = *ssh::PrivateKey::Generate();
  struct Case {
    std::string fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad-signature", "invalid signed technician grant"},
      {"wrong-device", "grant belongs to another device"},
      {"too-long", "invalid signed technician grant: grant lifetime exceeds the Host policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Client client;
    Controller controller;
    prepare(client, controller);
    controller.Grants = newGrants();
    std::optional<Error> ended;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      start(client, Context::Background(), ended, resume());
      EXPECT_TRUE(co_await waitFor([&] { return view().resumed; }));
      EXPECT_TRUE(PushDeviceGrant(bridge_, device_.device_id, tech.Public().AuthorizedKey(), c.fault).ok());
      EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
    }());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->Message(), c.want);
    EXPECT_FALSE(controller.Grants->Current().has_value());
    EXPECT_TRUE(Is(controller.Grants->Authorize("vexil", tech.Public(), Time::Now()), access::ErrNoActiveGrant));
  }
}

TEST_F(DevBridgeChannelTest, BridgeMessagesTheHostRefuses) {
  struct Case {
    std::string body;  // after the device id
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("type":"device.resumed","version":2)", "unsupported device-channel version 2"},
      {R"("type":"device.exploded")", R"(unknown device-channel message type "device.exploded")"},
      {R"("type":"device.heartbeat","payload":{})", "Bridge sent a message not valid for an enrolled host"},
      {R"("type":"host.relay_open","payload":{"connection_id":"c","ticket":"t","expires_at":"soon"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Client client;
    Controller controller;
    prepare(client, controller);
    controller.OnRelayOpen = [](Context, relay::Offer) -> asio::awaitable<Error> { co_return Error{}; };
    std::optional<Error> ended;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      start(client, Context::Background(), ended, resume());
      EXPECT_TRUE(co_await waitFor([&] { return view().resumed; }));
      send("/admin/v1/device-channel/messages", "{" + deviceField() + "," + c.body + "}");
      EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
    }());
    ASSERT_TRUE(ended.has_value());
    if (c.want.empty()) {
      EXPECT_THAT(ended->Message(), StartsWith("decode host.relay_open payload: "));
    } else {
      EXPECT_EQ(ended->Message(), c.want);
    }
  }
}

TEST_F(DevBridgeChannelTest, RejectedCredentialClosesTheChannelAndIsRefusedWith401) {
  Client client;
  Controller controller;
  prepare(client, controller);
  std::optional<Error> first, second;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    start(client, Context::Background(), first, resume());
    EXPECT_TRUE(co_await waitFor([&] { return view().resumed; }));
    send("/admin/v1/device-channel/credentials", "{" + deviceField() + R"(,"accepted":false})");
    EXPECT_TRUE(co_await waitFor([&] { return first.has_value(); }));
    start(client, Context::Background(), second, resume("boot-8"));
    EXPECT_TRUE(co_await waitFor([&] { return second.has_value(); }));
  }());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Message(), "read device channel: websocket: close 1008 (policy violation): credential rejected");
  EXPECT_TRUE(Is(*second, ErrCredentialRejected)) << second->Message();
  EXPECT_EQ(second->Message(), "Bridge rejected the enrolled device credential: Bridge returned 401 Unauthorized");
}

TEST_F(DevBridgeChannelTest, RelayOfferJoinsTheTechnicianToTheDevice) {
  Client client;
  Controller controller;
  prepare(client, controller);
  std::shared_ptr<net::Stream> hostSide;
  Error dialError;
  controller.OnRelayOpen = [&](Context c, relay::Offer offer) -> asio::awaitable<Error> {
    Result<std::shared_ptr<relay::Conn>> conn =
        co_await relay::Dial(c, bridge_.URL(), std::string(relay::kRoleHost), device_.credential, offer);
    if (!conn) {
      dialError = conn.error();
    } else {
      hostSide = *conn;
    }
    co_return Error{};
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> ended;
  std::string heard;
  RunCo(io_, [&]() -> asio::awaitable<void> {
    start(client, ctx, ended, resume());
    EXPECT_TRUE(co_await waitFor([&] { return view().resumed; }));
    json::Value tickets;
    EXPECT_FALSE(json::Decode(send("/admin/v1/device-channel/relay-tickets", "{" + deviceField() + "}"), tickets));
    const json::Value* tech = tickets.Find("technician");
    if (!tech) co_return;
    const std::string connection = *tech->Find("connection_id")->String();
    const std::string ticket = *tech->Find("ticket")->String();
    Result<std::string> url = relay::EndpointURL(bridge_.URL(), relay::kRoleTechnician);
    net::Headers headers = relay::RequestHeaders(relay::kRoleTechnician, "", connection, ticket);
    Result<std::shared_ptr<relay::Conn>> techSide =
        co_await relay::DialStream(ctx, *url, headers, relay::StreamDialOptions{}, connection);
    EXPECT_TRUE(techSide.ok()) << techSide.error().Message();
    if (!techSide) co_return;
    EXPECT_TRUE(co_await waitFor([&] { return hostSide != nullptr || dialError; }));
    EXPECT_FALSE(dialError) << dialError.Message();
    if (!hostSide) co_return;
    const std::string hello = "SSH-2.0-device";
    EXPECT_FALSE(co_await hostSide->Write(AsBytes(hello)));
    std::uint8_t buffer[64];
    while (heard.size() < hello.size()) {
      Result<std::size_t> n = co_await (*techSide)->ReadSome(buffer);
      if (!n) break;
      heard.append(reinterpret_cast<const char*>(buffer), *n);
    }
    (void)co_await (*techSide)->Close();
    cancel();
    EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
  }());
  EXPECT_EQ(heard, "SSH-2.0-device");
  EXPECT_EQ(view().offers, 1);
}

}  // namespace
}  // namespace vexil::devicechannel
