// Context, Channel and TaskGroup on a real io_context.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/task_group.hpp"
#include "base/timer.hpp"

namespace vexil {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Upper bound for any wait in these tests: a hang fails the test instead of blocking the run.
constexpr auto kBound = 10s;

// Runs `aw` on io until it completes (bounded) and returns its value.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  std::exception_ptr ex;
  bool done = false;
  // co_spawn wants a default-constructible result; Result<T> is not.
  auto keep = [](asio::awaitable<T> a, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(a));
  };
  io.restart();
  asio::co_spawn(io, keep(std::move(aw), out), [&](std::exception_ptr e) {
    ex = e;
    done = true;
  });
  auto limit = std::chrono::steady_clock::now() + kBound;
  while (!done && std::chrono::steady_clock::now() < limit) io.run_one_for(100ms);
  if (ex) std::rethrow_exception(ex);
  if (!done) {
    ADD_FAILURE() << "coroutine did not complete";
    throw std::runtime_error("coroutine did not complete");
  }
  return std::move(*out);
}

void RunCo(asio::io_context& io, asio::awaitable<void> aw) {
  auto wrap = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  (void)RunCo(io, wrap(std::move(aw)));
}

asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Lets other ready handlers on the loop run.
asio::awaitable<void> Yield() { co_await asio::post(asio::use_awaitable); }

// ---------------------------------------------------------------------------------------------
// Context

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

// Tree: root -> a -> b, root -> c; a -> d (with cause). Cancelling one node ends exactly its
// subtree, with its error; the rest stays live.
TEST(Context, CancelEndsSubtreeOnly) {
  const Error cause = NewSentinel("operator closed the session");
  struct Case {
    std::string cancel;
    std::map<std::string, Error> ended;  // node -> expected error; others live
  };
  const std::vector<Case> cases = {
      {"root", {{"root", ErrCanceled}, {"a", ErrCanceled}, {"b", ErrCanceled}, {"c", ErrCanceled},
                {"d", ErrCanceled}}},
      {"a", {{"a", ErrCanceled}, {"b", ErrCanceled}, {"d", ErrCanceled}}},
      {"b", {{"b", ErrCanceled}}},
      {"c", {{"c", ErrCanceled}}},
      {"d", {{"d", cause}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cancel);
    auto [root, cancel_root] = WithCancel(Context::Background());
    auto [a, cancel_a] = WithCancel(root);
    auto [b, cancel_b] = WithCancel(a);
    auto [c, cancel_c] = WithCancel(root);
    auto [d, cancel_d] = WithCancelCause(a);
    std::map<std::string, Context> nodes = {{"root", root}, {"a", a}, {"b", b}, {"c", c}, {"d", d}};
    std::map<std::string, std::function<void()>> cancels = {
        {"root", cancel_root}, {"a", cancel_a}, {"b", cancel_b},
        {"c", cancel_c},       {"d", [&, f = cancel_d] { f(cause); }}};
    cancels.at(tc.cancel)();
    cancels.at(tc.cancel)();  // idempotent
    for (const auto& [name, ctx] : nodes) {
      SCOPED_TRACE(name);
      auto it = tc.ended.find(name);
      if (it == tc.ended.end()) {
        EXPECT_FALSE(ctx.Done());
        EXPECT_FALSE(ctx.Err());
      } else {
        EXPECT_TRUE(ctx.Done());
        EXPECT_TRUE(SameError(ctx.Err(), it->second)) << ctx.Err().Message();
      }
    }
    cancel_root();
  }
}

TEST(Context, ChildOfEndedParentEndsAtOnceWithParentsError) {
  const Error cause = NewSentinel("revoked");
  auto [parent, cancel] = WithCancelCause(Context::Background());
  cancel(cause);
  cancel(Error());  // a later cancel does not change the error
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(SameError(child.Err(), cause));
  EXPECT_TRUE(SameError(parent.Err(), cause));
  cancel_child();
  EXPECT_TRUE(SameError(child.Err(), cause));
}

TEST(Context, CancelWithEmptyCauseReadsCanceled) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  cancel(Error());
  EXPECT_TRUE(SameError(ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
}

TEST(Context, DeadlineFiresOnRunningLoop) {
  asio::io_context io;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithTimeout(parent, io.get_executor(), 2ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  EXPECT_FALSE(ctx.Done());

  RunCo(io, child.Wait());
  EXPECT_TRUE(SameError(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(SameError(child.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_FALSE(parent.Done());
  cancel();  // after the end: changes nothing
  EXPECT_TRUE(SameError(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineRules) {
  asio::io_context io;
  auto now = std::chrono::steady_clock::now();

  // Already past: ended before WithDeadline returns.
  auto [past, cancel_past] = WithDeadline(Context::Background(), io.get_executor(), now - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(SameError(past.Err(), ErrDeadlineExceeded));

  // A later deadline than the parent's keeps the parent's.
  auto [outer, cancel_outer] = WithDeadline(Context::Background(), io.get_executor(), now + 1h);
  auto [inner, cancel_inner] = WithDeadline(outer, io.get_executor(), now + 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // An earlier one is its own.
  auto [tighter, cancel_tighter] = WithDeadline(outer, io.get_executor(), now + 1min);
  EXPECT_EQ(tighter.Deadline(), now + 1min);

  // Cancelling before the deadline reads "canceled" and releases the timers: the loop runs out
  // of work instead of waiting an hour.
  cancel_tighter();
  cancel_inner();
  cancel_outer();
  EXPECT_TRUE(SameError(tighter.Err(), ErrCanceled));
  io.run_for(kBound);
  EXPECT_TRUE(io.stopped()) << "a cancelled deadline kept its timer pending";
}

TEST(Context, OnDoneRunsOnceInlineAfterEndAndNeverAfterUnregister) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int live = 0, dropped = 0, reset = 0;
  auto reg_live = ctx.OnDone([&] { ++live; });
  {
    auto reg_dropped = ctx.OnDone([&] { ++dropped; });
  }
  auto reg_reset = ctx.OnDone([&] { ++reset; });
  reg_reset.Reset();
  Context::Registration moved = std::move(reg_live);  // the moved-to handle keeps it
  cancel();
  cancel();
  EXPECT_EQ(live, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(reset, 0);

  int after = 0;
  auto reg_after = ctx.OnDone([&] { ++after; });
  EXPECT_EQ(after, 1) << "OnDone on an ended context runs inline";
}

TEST(Context, WaitTakesPartInRaces) {
  asio::io_context io;
  auto ex = io.get_executor();

  // The context wins: cancelled by another coroutine while a long operation waits.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    asio::co_spawn(io, [c = cancel]() -> asio::awaitable<void> {
      co_await Sleep(1ms);
      c();
    }, asio::detached);
    auto r = RunCo(io, [](Context ctx) -> asio::awaitable<std::size_t> {
      auto res = co_await (Sleep(1h) || ctx.Wait());
      co_return res.index();
    }(ctx));
    EXPECT_EQ(r, 1u);
  }
  // The operation wins: the losing Wait completes and lets go of the context, so the loop runs
  // out of work.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto r = RunCo(io, [](Context ctx) -> asio::awaitable<std::size_t> {
      auto res = co_await (Sleep(1ms) || ctx.Wait());
      co_return res.index();
    }(ctx));
    EXPECT_EQ(r, 0u);
    io.restart();
    io.run_for(kBound);
    EXPECT_TRUE(io.stopped());
    io.restart();
  }
  // Background.Wait() is cancelled by losing as well.
  {
    auto r = RunCo(io, []() -> asio::awaitable<std::size_t> {
      auto res = co_await (Sleep(1ms) || Context::Background().Wait());
      co_return res.index();
    }());
    EXPECT_EQ(r, 0u);
  }
}

TEST(Context, RunWithContextReportsWinner) {
  asio::io_context io;
  const Error op_failed = NewSentinel("op failed");
  auto value_op = []() -> asio::awaitable<Result<int>> {
    co_await Sleep(1ms);
    co_return 42;
  };
  auto slow_op = []() -> asio::awaitable<Result<int>> {
    co_await Sleep(1h);
    co_return 0;
  };
  auto error_op = [&]() -> asio::awaitable<Error> {
    co_await Sleep(1ms);
    co_return op_failed;
  };
  auto slow_error_op = []() -> asio::awaitable<Error> {
    co_await Sleep(1h);
    co_return Error();
  };

  auto [live, cancel_live] = WithCancel(Context::Background());
  auto r1 = RunCo(io, RunWithContext(live, value_op()));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(*r1, 42);
  EXPECT_TRUE(SameError(RunCo(io, RunWithContext(live, error_op())), op_failed));

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), io.get_executor(), 2ms);
  auto r2 = RunCo(io, RunWithContext(timed, slow_op()));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(SameError(r2.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(SameError(RunCo(io, RunWithContext(timed, slow_error_op())), ErrDeadlineExceeded));
  cancel_live();
}

TEST(Context, CancelFromAnotherThreadWakesLoop) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  RunCo(io, ctx.Wait());
  canceller.join();
  EXPECT_TRUE(SameError(ctx.Err(), ErrCanceled));
}

// Registrations racing with the end from several threads: every callback runs exactly once,
// inline or from the cancelling thread.
TEST(Context, ConcurrentOnDoneAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    constexpr int kThreads = 4, kPerThread = 200;
    std::atomic<int> calls{0};
    std::vector<std::vector<Context::Registration>> regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, c = ctx] {
        for (int i = 0; i < kPerThread; ++i) regs[t].push_back(c.OnDone([&] { ++calls; }));
      });
    }
    std::thread canceller([c = cancel] { c(); });
    for (auto& th : threads) th.join();
    canceller.join();
    EXPECT_EQ(calls.load(), kThreads * kPerThread);
  }
}

// ---------------------------------------------------------------------------------------------
// Channel

TEST(Channel, FifoAndTrySendLimits) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  auto got = RunCo(io, [](Channel<int> ch) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) out.push_back(*co_await ch.Receive());
    co_return out;
  }(ch));
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  ch.Close();
  EXPECT_FALSE(ch.TrySend(5)) << "closed";
  EXPECT_FALSE(RunCo(io, ch.Send(6))) << "closed";

  Channel<int> zero(io.get_executor(), 0);
  EXPECT_EQ(zero.Capacity(), 1u);
  EXPECT_TRUE(zero.TrySend(1));
}

TEST(Channel, CloseKeepsBufferedItemsThenEndsReceivers) {
  asio::io_context io;
  Channel<std::string> ch(io.get_executor(), 4);
  // A receiver already waiting when the channel closes empty.
  Channel<std::string> empty(io.get_executor(), 1);
  std::optional<std::optional<std::string>> waiting;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting = co_await empty.Receive(); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(waiting.has_value());
  empty.Close();

  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  auto got = RunCo(io, [](Channel<std::string> ch) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    EXPECT_TRUE(co_await ch.Ready()) << "closed with items buffered";
    while (auto v = co_await ch.Receive()) out.push_back(*v);
    // Ended for good.
    EXPECT_EQ(co_await ch.Receive(), std::nullopt);
    EXPECT_FALSE(co_await ch.Ready());
    co_return out;
  }(ch));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  io.restart();
  io.run_for(kBound);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, std::nullopt);
}

TEST(Channel, WaitingSenderResumesOnReceiveOrClose) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.TrySend(1));
  std::optional<bool> sent2, sent3;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent2 = co_await ch.Send(2); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(sent2.has_value()) << "sender must wait while full";

  EXPECT_EQ(RunCo(io, ch.Receive()), 1);
  io.restart();
  io.poll();
  ASSERT_TRUE(sent2.has_value());
  EXPECT_TRUE(*sent2);

  // A sender waiting on a full channel gets false when it closes; the buffered item stays.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent3 = co_await ch.Send(3); },
                 asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(sent3.has_value());
  ch.Close();
  io.restart();
  io.poll();
  ASSERT_TRUE(sent3.has_value());
  EXPECT_FALSE(*sent3);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, ReceiveThatLosesRaceLeavesItem) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);

  // Lost while waiting: the receive gives up, and the channel still works as before.
  auto idx = RunCo(io, [](Channel<int> ch) -> asio::awaitable<std::size_t> {
    auto r = co_await (ch.Receive() || Sleep(1ms));
    co_return r.index();
  }(ch));
  EXPECT_EQ(idx, 1u);
  EXPECT_TRUE(ch.TrySend(7)) << "a lost receive must not break TrySend";
  EXPECT_EQ(RunCo(io, ch.Receive()), 7);

  // Lost although an item was ready: the context had ended before the race started, so its
  // side completes as soon as it is launched. Whichever side is launched first, the item is
  // delivered exactly once: either the receive won, or the item is still in the channel.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  for (bool receive_first : {true, false}) {
    SCOPED_TRACE(receive_first ? "receive launched first" : "context launched first");
    ASSERT_TRUE(ch.TrySend(8));
    auto won = RunCo(io, [](Channel<int> ch, Context ctx,
                            bool receive_first) -> asio::awaitable<std::optional<int>> {
      if (receive_first) {
        auto r = co_await (ch.Receive() || ctx.Wait());
        if (r.index() == 0) co_return std::get<0>(r);
      } else {
        auto r = co_await (ctx.Wait() || ch.Receive());
        if (r.index() == 1) co_return std::get<1>(r);
      }
      co_return std::nullopt;
    }(ch, ended, receive_first));
    if (won.has_value()) {
      EXPECT_EQ(*won, 8);
      EXPECT_EQ(ch.TryReceive(), std::nullopt);
    } else {
      EXPECT_EQ(ch.TryReceive(), 8) << "the losing receive took the item";
    }
  }
}

// Many races lost in every phase: no item is lost, duplicated or reordered.
TEST(Channel, NoItemLostAcrossManyLostRaces) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  constexpr int kItems = 500;
  asio::co_spawn(io, [](Channel<int> ch) -> asio::awaitable<void> {
    for (int i = 0; i < kItems; ++i) {
      while (!ch.TrySend(i)) co_await Yield();
      if (i % 3 == 0) co_await Yield();
    }
    ch.Close();
  }(ch), asio::detached);
  auto got = RunCo(io, [](Channel<int> ch) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await (ch.Receive() || Yield());
      if (r.index() == 1) continue;  // lost the race
      auto v = std::get<0>(r);
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(ch));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// Two channels raced, both with an item ready or arriving together: the losing side takes nothing.
TEST(Channel, RaceOfTwoReadyChannelsTakesOneItem) {
  asio::io_context io;
  Channel<int> a(io.get_executor(), 1);
  Channel<int> b(io.get_executor(), 1);
  for (bool ready_before : {true, false}) {
    SCOPED_TRACE(ready_before ? "items queued before the race" : "items arriving during the race");
    if (ready_before) {
      ASSERT_TRUE(a.TrySend(1));
      ASSERT_TRUE(b.TrySend(2));
    } else {
      asio::post(io, [a, b] {
        (void)a.TrySend(1);
        (void)b.TrySend(2);
      });
    }
    auto won = RunCo(io, [](Channel<int> a, Channel<int> b) -> asio::awaitable<int> {
      auto r = co_await (a.Receive() || b.Receive());
      co_return r.index() == 0 ? std::get<0>(r).value_or(0) : std::get<1>(r).value_or(0);
    }(a, b));
    const std::optional<int> left_a = a.TryReceive();
    const std::optional<int> left_b = b.TryReceive();
    EXPECT_EQ(won == 1 ? left_b : left_a, won == 1 ? 2 : 1) << "the losing receive took its item";
    EXPECT_EQ(won == 1 ? left_a : left_b, std::nullopt);
  }
}

// Three channels fed at once and waited on in one race, as an owner's loop waits on its inputs:
// every item arrives exactly once. (Racing their Receive()s instead loses items: in
// `(x || a) || b`, b can take an item after a has already won.)
TEST(Channel, OwnerLoopOverThreeChannelsLosesNothing) {
  asio::io_context io;
  Channel<int> a(io.get_executor(), 1), b(io.get_executor(), 1), c(io.get_executor(), 1);
  constexpr int kItems = 300;
  for (Channel<int> ch : {a, b, c}) {
    asio::co_spawn(io, [](Channel<int> ch) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) (void)co_await ch.Send(i);
    }(ch), asio::detached);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto got = RunCo(io, [](Channel<int> a, Channel<int> b, Channel<int> c, Context ctx) -> asio::awaitable<int> {
    int n = 0;
    while (n < 3 * kItems) {
      auto r = co_await (ctx.Wait() || a.Ready() || b.Ready() || c.Ready());
      if (r.index() == 0) break;
      for (Channel<int> ch : {a, b, c}) n += ch.TryReceive() ? 1 : 0;
    }
    co_return n;
  }(a, b, c, ctx));
  EXPECT_EQ(got, 3 * kItems);
}

TEST(Channel, SendThatLosesRaceQueuesNothing) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.TrySend(1));
  auto idx = RunCo(io, [](Channel<int> ch) -> asio::awaitable<std::size_t> {
    auto r = co_await (ch.Send(2) || Sleep(1ms));
    co_return r.index();
  }(ch));
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // Room, but the other side has already won when the send is launched: it reports true only if
  // it queued the item.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto sent = RunCo(io, [](Channel<int> ch, Context ctx) -> asio::awaitable<bool> {
    auto r = co_await (ctx.Wait() || ch.Send(3));
    co_return r.index() == 1 && std::get<1>(r);
  }(ch, ended));
  EXPECT_EQ(ch.Size(), sent ? 1u : 0u) << "a send whose result was discarded queued its item";
}

TEST(Channel, TrySendFromAnyThread) {
  asio::io_context io;
  Channel<int> ch(io.get_executor(), 8);
  std::thread producer([ch] {
    for (int i = 0; i < 5; ++i) ch.TrySendFromAnyThread(i);
  });
  auto got = RunCo(io, [](Channel<int> ch) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (out.size() < 5) out.push_back(*co_await ch.Receive());
    co_return out;
  }(ch));
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------------------
// Notifier and SleepFor

TEST(Notifier, NotifyWakesEveryWaiterAndCanRepeat) {
  asio::io_context io;
  Notifier wake(io.get_executor());
  int ready = 0;  // the condition the waiters re-check
  int woken = 0;
  auto waiter = [&](int want) -> asio::awaitable<void> {
    while (ready < want) co_await wake.Wait();
    ++woken;
  };
  RunCo(io, [&]() -> asio::awaitable<void> {
    TaskGroup group(io.get_executor());
    group.Spawn(waiter(1));
    group.Spawn(waiter(1));
    group.Spawn(waiter(2));
    co_await Yield();
    EXPECT_EQ(woken, 0);  // nobody returns before the condition holds
    ready = 1;
    wake.Notify();
    while (woken < 2) co_await Yield();
    ready = 2;
    wake.Notify();  // the same notifier wakes the third waiter on its second round
    (void)co_await group.Wait();
    EXPECT_EQ(woken, 3);
  }());
}

TEST(Notifier, WaitAndSleepEndWhenTheyLoseARace) {
  asio::io_context io;
  Notifier wake(io.get_executor());
  auto first = RunCo(io, [&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
    asio::post(io, [&] { wake.Notify(); });
    co_return co_await (wake.Wait() || SleepFor(1h));
  }());
  EXPECT_EQ(first.index(), 0u);
  auto second = RunCo(io, [&]() -> asio::awaitable<std::variant<std::monostate, std::monostate>> {
    co_return co_await (wake.Wait() || SleepFor(0ms));
  }());
  EXPECT_EQ(second.index(), 1u);
}

// ---------------------------------------------------------------------------------------------
// TaskGroup

TEST(TaskGroup, WaitsForAllAndCollectsFailures) {
  asio::io_context io;
  const Error failed = NewSentinel("heartbeat failed");
  TaskGroup group(io.get_executor());
  std::vector<int> finished;
  for (int i : {3, 1, 2}) {
    group.Spawn([](int i, std::vector<int>& finished) -> asio::awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(i));
      finished.push_back(i);
    }(i, finished));
  }
  group.Spawn([](Error e) -> asio::awaitable<Error> {
    co_await Sleep(1ms);
    co_return e;
  }(failed));
  group.Spawn([]() -> asio::awaitable<Error> { co_return Error(); }());
  group.Spawn([]() -> asio::awaitable<void> {
    co_await Sleep(1ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_EQ(group.Running(), 6u);

  Error err = RunCo(io, group.Wait());
  EXPECT_EQ(finished.size(), 3u);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(Is(err, failed));
  EXPECT_NE(err.Message().find("task ended by an exception: boom"), std::string::npos)
      << err.Message();

  // An empty group is done at once.
  TaskGroup idle(io.get_executor());
  EXPECT_FALSE(RunCo(io, idle.Wait()));
}

TEST(TaskGroup, CancelEndsTasksWatchingTheGroupContext) {
  asio::io_context io;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  TaskGroup group(io.get_executor(), parent);
  int stopped = 0;
  for (int i = 0; i < 3; ++i) {
    group.Spawn([](Context ctx, int& stopped) -> asio::awaitable<void> {
      co_await (Sleep(1h) || ctx.Wait());
      ++stopped;
    }(group.Ctx(), stopped));
  }
  // Parent cancellation reaches the group's context.
  asio::co_spawn(io, [c = cancel_parent]() -> asio::awaitable<void> {
    co_await Sleep(1ms);
    c();
  }, asio::detached);
  EXPECT_FALSE(RunCo(io, group.Wait()));
  EXPECT_EQ(stopped, 3);
  EXPECT_TRUE(SameError(group.Ctx().Err(), ErrCanceled));

  // Cancel() on the group itself, parent untouched.
  TaskGroup own(io.get_executor());
  own.Spawn([](Context ctx) -> asio::awaitable<void> { co_await ctx.Wait(); }(own.Ctx()));
  own.Cancel();
  EXPECT_FALSE(RunCo(io, own.Wait()));
}

}  // namespace
}  // namespace vexil
