#include "lifecycle/expiry.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vexil::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock that moves only when the test says so.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() override { return now_; }
  asio::awaitable<void> After(std::chrono::nanoseconds d) override {
    afterCalls.push_back(d);
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    waiters_.push_back({now_.Add(d), timer});
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await timer->async_wait(token);
  }
  // Moves the clock on and wakes the waits that are due.
  void Advance(std::chrono::nanoseconds d) {
    now_ = now_.Add(d);
    for (auto& w : waiters_) {
      if (!w.due.After(now_)) w.timer->cancel();
    }
  }
  std::vector<std::chrono::nanoseconds> afterCalls;

 private:
  struct Waiter {
    Time due;
    std::shared_ptr<asio::steady_timer> timer;
  };
  Time now_;
  std::vector<Waiter> waiters_;
};

struct Expiry {
  int calls = 0;
  std::string reason;
  std::optional<Context> ctx;
};

// Runs the loop until `done` holds, for at most ten seconds.
template <class Pred>
bool runUntil(asio::io_context& io, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(10ms);
    if (io.stopped()) io.restart();
  }
  return done();
}

class WatchExpiryTest : public ::testing::Test {
 protected:
  void start(Context ctx, Time expiry, std::shared_ptr<Clock> clock) {
    auto onExpire = [this](const Context& c, std::string_view reason) {
      ++expired_.calls;
      expired_.reason = std::string(reason);
      expired_.ctx = c;
    };
    asio::co_spawn(io_, WatchExpiry(std::move(ctx), expiry, std::move(clock), onExpire),
                   [this](std::exception_ptr e) {
                     failed_ = e != nullptr;
                     finished_ = true;
                   });
  }

  asio::io_context io_;
  Expiry expired_;
  bool finished_ = false;
  bool failed_ = false;
  const Time now_ = Time::Date(2024, 5, 1, 12, 0, 0);
};

TEST_F(WatchExpiryTest, DueExpiryFiresAtOnceEvenWithAnEndedContext) {
  struct Case {
    std::string name;
    Time expiry;
    bool endContext;
  };
  const std::vector<Case> cases = {
      {"a minute ago, context ended", now_.Add(-1min), true},
      {"right now, context ended", now_, true},
      {"a minute ago, context live", now_.Add(-1min), false},
  };
  for (const auto& c : cases) {
    expired_ = {};
    finished_ = false;
    auto clock = std::make_shared<FakeClock>(now_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.endContext) cancel();
    start(ctx, c.expiry, clock);
    ASSERT_TRUE(runUntil(io_, [&] { return finished_; })) << c.name;
    EXPECT_FALSE(failed_) << c.name;
    EXPECT_EQ(expired_.calls, 1) << c.name;
    EXPECT_EQ(expired_.reason, "session_expired") << c.name;
    ASSERT_TRUE(expired_.ctx) << c.name;
    EXPECT_EQ(expired_.ctx->Done(), c.endContext) << c.name << ": the watcher's own context";
    EXPECT_TRUE(clock->afterCalls.empty()) << c.name;
    cancel();
  }
}

TEST_F(WatchExpiryTest, FutureExpiryFiresWhenTheClockGetsThere) {
  auto clock = std::make_shared<FakeClock>(now_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  start(ctx, now_.Add(10min), clock);
  ASSERT_TRUE(runUntil(io_, [&] { return !clock->afterCalls.empty(); }));
  EXPECT_EQ(clock->afterCalls, std::vector<std::chrono::nanoseconds>{10min});
  EXPECT_EQ(expired_.calls, 0);

  clock->Advance(9min);
  io_.poll();
  EXPECT_EQ(expired_.calls, 0) << "not yet due";
  EXPECT_FALSE(finished_);

  clock->Advance(1min);
  ASSERT_TRUE(runUntil(io_, [&] { return finished_; }));
  EXPECT_FALSE(failed_);
  EXPECT_EQ(expired_.calls, 1);
  EXPECT_EQ(expired_.reason, "session_expired");
  cancel();
}

TEST_F(WatchExpiryTest, EndingTheContextStopsTheWatchWithoutACall) {
  auto clock = std::make_shared<FakeClock>(now_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  start(ctx, now_.Add(10min), clock);
  ASSERT_TRUE(runUntil(io_, [&] { return !clock->afterCalls.empty(); }));
  cancel();
  ASSERT_TRUE(runUntil(io_, [&] { return finished_; }));
  EXPECT_FALSE(failed_);
  EXPECT_EQ(expired_.calls, 0);
  // A later clock change finds nobody waiting.
  clock->Advance(1h);
  io_.poll();
  EXPECT_EQ(expired_.calls, 0);
}

TEST_F(WatchExpiryTest, AnEndedContextWithAFutureExpiryReturnsAtOnce) {
  auto clock = std::make_shared<FakeClock>(now_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  start(ctx, now_.Add(10min), clock);
  ASSERT_TRUE(runUntil(io_, [&] { return finished_; }));
  EXPECT_EQ(expired_.calls, 0);
}

TEST_F(WatchExpiryTest, SystemClock) {
  SystemClock system;
  const Time before = Time::Now();
  const Time now = system.Now();
  EXPECT_FALSE(now.Before(before));

  // The default clock fires a near expiry for real.
  start(Context::Background(), Time::Now().Add(30ms), nullptr);
  ASSERT_TRUE(runUntil(io_, [&] { return finished_; }));
  EXPECT_FALSE(failed_);
  EXPECT_EQ(expired_.calls, 1);
  EXPECT_FALSE(Time::Now().Before(before.Add(30ms)));
}

}  // namespace
}  // namespace vexil::lifecycle
