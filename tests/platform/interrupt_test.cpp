#include <csignal>

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/interrupt.hpp"

namespace vexil::platform {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Every run of the loop is bounded so that a lost signal fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(20);

TEST(InterruptWatcher, SignalBeforeWaitIsNotLost) {
  asio::io_context io;
  std::optional<std::optional<InterruptKind>> got;
  {
    InterruptWatcher watcher(io.get_executor());
    std::raise(SIGTERM);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await watcher.Wait(); }, asio::detached);
    io.run_for(kBound);
  }
  ASSERT_TRUE(got.has_value()) << "the wait did not complete";
  EXPECT_EQ(*got, InterruptKind::kTerminate);
}

TEST(InterruptWatcher, SignalWhileWaiting) {
  asio::io_context io;
  std::optional<std::optional<InterruptKind>> got;
  {
    InterruptWatcher watcher(io.get_executor());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await watcher.Wait(); }, asio::detached);
    // Raised from the loop once the wait is pending.
    asio::post(io, [] { std::raise(SIGINT); });
    io.run_for(kBound);
  }
  ASSERT_TRUE(got.has_value()) << "the wait did not complete";
  EXPECT_EQ(*got, InterruptKind::kInterrupt);
}

TEST(InterruptWatcher, LosingARaceLeavesTheWatcherUsable) {
  asio::io_context io;
  bool timerWon = false;
  std::optional<std::optional<InterruptKind>> later;
  {
    InterruptWatcher watcher(io.get_executor());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          auto first = co_await (watcher.Wait() || timer.async_wait(asio::use_awaitable));
          timerWon = first.index() == 1;
          std::raise(SIGTERM);
          later = co_await watcher.Wait();
        },
        asio::detached);
    io.run_for(kBound);
  }
  EXPECT_TRUE(timerWon);
  ASSERT_TRUE(later.has_value()) << "the second wait did not complete";
  EXPECT_EQ(*later, InterruptKind::kTerminate);
}

TEST(InterruptWatcher, CancelEndsAPendingWait) {
  asio::io_context io;
  std::optional<std::optional<InterruptKind>> got;
  {
    InterruptWatcher watcher(io.get_executor());
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await watcher.Wait(); }, asio::detached);
    asio::post(io, [&] { watcher.Cancel(); });
    io.run_for(kBound);
  }
  ASSERT_TRUE(got.has_value()) << "the wait did not complete";
  EXPECT_EQ(*got, std::nullopt);
}

TEST(WaitForInterrupt, CompletesOnTermination) {
  asio::io_context io;
  std::optional<std::optional<InterruptKind>> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await WaitForInterrupt(); }, asio::detached);
  // The watcher subscribes when the coroutine starts; raise only after that.
  asio::post(io, [] { std::raise(SIGTERM); });
  io.run_for(kBound);
  ASSERT_TRUE(got.has_value()) << "the wait did not complete";
  EXPECT_EQ(*got, InterruptKind::kTerminate);
}

}  // namespace
}  // namespace vexil::platform
