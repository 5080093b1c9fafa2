// The default heartbeat interval against the real development Bridge: the first heartbeat comes
// 30 seconds after connecting, numbered 1, with "uptime_seconds" 30. (Labelled "long".)
#include "devicechannel/devbridge_channel_fixture.hpp"

namespace vexil::devicechannel {
namespace {

TEST_F(DevBridgeChannelTest, FirstHeartbeatAfterThirtySeconds) {
  Client client;
  Controller controller;
  prepare(client, controller, std::chrono::milliseconds(0));  // zero or less: the default
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Error> ended;
  DeviceChannelView seen;
  RunCo(
      io_,
      [&]() -> asio::awaitable<void> {
        start(client, ctx, ended, resume("boot-30"));
        // Polls the Bridge's record until the heartbeat is there (bounded well past 30 s).
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 600 && (seen = view()).heartbeats == 0 && !ended; ++i) {
          timer.expires_after(std::chrono::milliseconds(100));
          co_await timer.async_wait(asio::use_awaitable);
        }
        cancel();
        EXPECT_TRUE(co_await waitFor([&] { return ended.has_value(); }));
      }(),
      std::chrono::seconds(80));
  ASSERT_EQ(seen.heartbeats, 1);
  ASSERT_EQ(seen.received.size(), 2u);
  EXPECT_EQ(seen.received[0].message_id, "boot-30-resume");
  EXPECT_EQ(seen.received[1].type, "device.heartbeat");
  EXPECT_EQ(seen.received[1].message_id, "boot-30-heartbeat-1");
  Heartbeat hb;
  ASSERT_FALSE(json::Decode(seen.received[1].payload.Text(), hb));
  EXPECT_EQ(hb.UptimeSeconds, 30);
  EXPECT_EQ(hb.BootID, "boot-30");
  EXPECT_EQ(hb.DeviceID, device_.device_id);
  EXPECT_EQ(hb.HostVersion, "1.2.3");
  // The heartbeat left 30 seconds (or a little more) after the resume, by the Host's own stamps.
  EXPECT_GE(seen.received[1].sent_at.Sub(seen.received[0].sent_at), std::chrono::seconds(30));
}

}  // namespace
}  // namespace vexil::devicechannel
