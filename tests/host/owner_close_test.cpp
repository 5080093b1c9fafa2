// The session owner in process against the development Bridge, closed by the technician in two
// phases: the session record on disk follows each phase of the close.
#include <gtest/gtest.h>

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "capsule/capsule.hpp"
#include "host/owner.hpp"
#include "lifecycle/state.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/technician_ssh.hpp"

namespace vexil::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWaitBound = 60s;

struct CloseReply {
  std::string status;
  std::string stage;
  std::string nonce;
};

}  // namespace
}  // namespace vexil::host

template <>
inline constexpr auto vexil::json::kFields<vexil::host::CloseReply> =
    vexil::json::Fields(vexil::json::Field("status", &vexil::host::CloseReply::status),
                        vexil::json::Field("stage", &vexil::host::CloseReply::stage),
                        vexil::json::Field("nonce", &vexil::host::CloseReply::nonce));

namespace vexil::host {
namespace {

// Waits (bounded) until pred holds, letting the loop run.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + kWaitBound;
  while (!pred() && std::chrono::steady_clock::now() < limit) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return pred();
}

std::string storedStage(const std::string& dir) {
  Result<lifecycle::State> s = lifecycle::ReadState(dir);
  return s ? s->CloseStage : "unreadable: " + s.error().Message();
}

TEST(OwnerCloseTest, TheRecordFollowsThePreparedAndTheCommittedClose) {
  if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
  testing::DevBridge bridge;
  Error started = bridge.Start();
  ASSERT_FALSE(started) << started.Message();
  Result<ssh::PrivateKey> technician = ssh::PrivateKey::Generate();
  ASSERT_TRUE(technician);
  Result<testing::DevBridgeCode> code = bridge.CreateCode(technician->Public().AuthorizedKey() + " tech");
  ASSERT_TRUE(code) << code.error().Message();

  const fs::path root = fs::path(testing::DevBridgeStateDir()) / ("owner-close-" + std::to_string(::getpid()));
  fs::remove_all(root);
  bootstrap::Config config;
  config.CapsuleToken = code->capsule;
  config.IssuerKey = *capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey);
  config.BridgeURL = std::string(build::kBridgeURL);
  config.RootDir = root.string();
  config.SelfDelete = false;
  const std::string sessionDir = SessionDir(config, code->session_code);

  asio::io_context io;
  std::string console;
  std::optional<ExitResult> ended;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ended = co_await host::Run(Context::Background(), [&](std::string_view line) { console.append(line); }, config);
      },
      asio::detached);

  testing::RunCo(io, [&]() -> asio::awaitable<void> {
    const bool ready = co_await eventually([&] { return console.find("rescue session is ready") != std::string::npos; });
    EXPECT_TRUE(ready) << console;
    if (!ready) co_return;
    EXPECT_EQ(storedStage(sessionDir), lifecycle::kCloseStageActive);

    // Prepared: the record says so, and the session goes on.
    Result<testing::TechnicianRun> prepare =
        co_await testing::RunTechnicianCommand(bridge, code->session_id, *technician, "vexil-rescue-close prepare");
    EXPECT_TRUE(prepare) << prepare.error().Message();
    if (!prepare) co_return;
    EXPECT_EQ(prepare->exitStatus, std::optional<std::uint32_t>(0)) << prepare->out;
    CloseReply prepared;
    EXPECT_FALSE(json::Decode(prepare->out, prepared)) << prepare->out;
    EXPECT_EQ(prepared.status, "prepared") << prepare->out;
    EXPECT_EQ(storedStage(sessionDir), lifecycle::kCloseStageCleanupRequested);
    EXPECT_FALSE(ended);

    // Committed: read while the committing channel is still open, before the Host shuts down.
    std::string atCommit;
    Result<testing::TechnicianRun> commit = co_await testing::RunTechnicianCommand(
        bridge, code->session_id, *technician, "vexil-rescue-close commit " + prepared.nonce,
        [&](const std::string&) {
          if (atCommit.empty()) atCommit = storedStage(sessionDir);
        });
    EXPECT_TRUE(commit) << commit.error().Message();
    if (!commit) co_return;
    EXPECT_EQ(commit->exitStatus, std::optional<std::uint32_t>(0)) << commit->out;
    EXPECT_NE(commit->out.find("\"status\":\"committed\""), std::string::npos) << commit->out;
    EXPECT_EQ(atCommit, lifecycle::kCloseStageCloseCommitted);

    // The committed close ends the session and removes the record with its directory.
    EXPECT_TRUE(co_await eventually([&] { return ended.has_value(); })) << console;
  }());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << (ended->err ? ended->err.Message() : "") << "\n" << console;
  EXPECT_NE(console.find("closing session reason=close_committed"), std::string::npos) << console;
  EXPECT_FALSE(fs::exists(sessionDir));
  (void)bridge.EndSession(code->session_id);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vexil::host
