#include "lifecycle/cleaner.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vexil::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Pred>
bool runUntil(asio::io_context& io, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(10ms);
    if (io.stopped()) io.restart();
  }
  return done();
}

// A gate that coroutine tasks wait on until the test opens it.
class Gate {
 public:
  explicit Gate(asio::io_context& io)
      : timer_(std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max())) {}
  asio::awaitable<void> Wait() {
    auto timer = timer_;
    while (!open_) {
      auto token = asio::as_tuple(asio::use_awaitable);
      co_await timer->async_wait(token);
    }
  }
  void Open() {
    open_ = true;
    timer_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  bool open_ = false;
};

struct Observed {
  std::string task;
  std::string error;
};

// Starts a Cleanup on the loop and keeps its result.
struct Run {
  std::optional<Error> result;
};
std::shared_ptr<Run> startCleanup(asio::io_context& io, Cleaner& cleaner, Context ctx,
                                  std::string reason) {
  auto run = std::make_shared<Run>();
  asio::co_spawn(io, cleaner.Cleanup(std::move(ctx), std::move(reason)),
                 [run](std::exception_ptr e, Error err) {
                   run->result = e ? Error::New("exception escaped Cleanup") : err;
                 });
  return run;
}

TEST(CleanerTest, RunsInReverseOrderAndReportsEveryFailure) {
  asio::io_context io;
  std::vector<Observed> observed;
  Cleaner cleaner([&](std::string_view task, const Error& err) {
    observed.push_back({std::string(task), err ? err.Message() : ""});
  });
  std::vector<std::string> ran;
  Context seen;
  const Error bFailure = Error::New("relay refused to close");
  cleaner.Add("A", [&](const Context& ctx) {  // a plain function
    ran.push_back("A");
    seen = ctx;
    return Error();
  });
  cleaner.Add("B", [&](Context) -> asio::awaitable<Error> {  // a coroutine
    ran.push_back("B");
    co_return bFailure;
  });
  cleaner.Add("ignored", Cleaner::AsyncTask());
  cleaner.Add("ignored too", Cleaner::FuncTask());
  cleaner.Add("C", [&](Context) -> asio::awaitable<Error> {
    ran.push_back("C");
    co_return Error();
  });

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = startCleanup(io, cleaner, ctx, "session_expired");
  ASSERT_TRUE(runUntil(io, [&] { return run->result.has_value(); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(run->result->Message(), "B: relay refused to close");
  EXPECT_FALSE(Is(*run->result, bFailure)) << "the failure is quoted, not wrapped";
  ASSERT_EQ(observed.size(), 3u);
  EXPECT_EQ(observed[0].task, "C");
  EXPECT_EQ(observed[0].error, "");
  EXPECT_EQ(observed[1].task, "B");
  EXPECT_EQ(observed[1].error, "relay refused to close");
  EXPECT_EQ(observed[2].task, "A");
  EXPECT_EQ(cleaner.Reason(), "session_expired");
  EXPECT_TRUE(cleaner.Done().Done());
  cancel();
  EXPECT_TRUE(seen.Done()) << "tasks run with the caller's context";
}

TEST(CleanerTest, SeveralFailuresAreJoinedInTheOrderTheyOccurred) {
  asio::io_context io;
  Cleaner cleaner;
  cleaner.Add("A", [](const Context&) { return Error::New("a failed"); });
  cleaner.Add("B", [](const Context&) -> Error { throw std::runtime_error("bug in B"); });
  cleaner.Add("C", [](Context) -> asio::awaitable<Error> {
    throw std::runtime_error("bug in C");
    co_return Error();
  });
  auto run = startCleanup(io, cleaner, Context::Background(), "interrupted");
  ASSERT_TRUE(runUntil(io, [&] { return run->result.has_value(); }));
  EXPECT_EQ(run->result->Message(), "C: bug in C\nB: bug in B\nA: a failed");
  EXPECT_EQ(run->result->Causes().size(), 3u);
}

TEST(CleanerTest, TasksAddedAfterTheStartNeverRun) {
  asio::io_context io;
  Cleaner cleaner;
  std::vector<std::string> ran;
  cleaner.Add("A", [&](const Context&) {
    ran.push_back("A");
    return Error();
  });
  cleaner.Add("B", [&](const Context&) {
    ran.push_back("B");
    // Registered while the clean-up runs.
    cleaner.Add("late", [&](const Context&) {
      ran.push_back("late");
      return Error();
    });
    return Error();
  });
  auto run = startCleanup(io, cleaner, Context::Background(), "close_committed");
  ASSERT_TRUE(runUntil(io, [&] { return run->result.has_value(); }));
  EXPECT_FALSE(*run->result);
  cleaner.Add("after", [&](const Context&) {
    ran.push_back("after");
    return Error();
  });
  auto again = startCleanup(io, cleaner, Context::Background(), "again");
  ASSERT_TRUE(runUntil(io, [&] { return again->result.has_value(); }));
  EXPECT_FALSE(*again->result);
  EXPECT_EQ(ran, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(cleaner.Reason(), "close_committed");
}

TEST(CleanerTest, ConcurrentCallersShareOneRun) {
  asio::io_context io;
  Cleaner cleaner;
  Gate gate(io);
  int runs = 0;
  cleaner.Add("slow", [&](Context) -> asio::awaitable<Error> {
    ++runs;
    co_await gate.Wait();
    co_return Error::New("slow task failed");
  });

  auto first = startCleanup(io, cleaner, Context::Background(), "revoked");
  ASSERT_TRUE(runUntil(io, [&] { return runs == 1; }));
  auto second = startCleanup(io, cleaner, Context::Background(), "interrupted");
  // A caller whose own context ends first gets that context's error.
  auto [impatientCtx, giveUp] = WithCancel(Context::Background());
  auto impatient = startCleanup(io, cleaner, impatientCtx, "startup_failed");
  io.poll();
  EXPECT_FALSE(first->result.has_value());
  EXPECT_FALSE(second->result.has_value());
  giveUp();
  ASSERT_TRUE(runUntil(io, [&] { return impatient->result.has_value(); }));
  EXPECT_TRUE(Is(*impatient->result, ErrCanceled));
  EXPECT_FALSE(second->result.has_value());

  gate.Open();
  ASSERT_TRUE(runUntil(io, [&] { return first->result && second->result; }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first->result->Message(), "slow: slow task failed");
  EXPECT_TRUE(SameError(*first->result, *second->result)) << "the very same result";
  EXPECT_EQ(cleaner.Reason(), "revoked");

  // Callers after the end get the stored result at once, even with an ended context.
  auto late = startCleanup(io, cleaner, impatientCtx, "late");
  ASSERT_TRUE(runUntil(io, [&] { return late->result.has_value(); }));
  EXPECT_TRUE(SameError(*late->result, *first->result));
}

TEST(CleanerTest, CallersOnAnotherThreadWaitForTheRun) {
  asio::io_context ownerLoop;
  asio::io_context otherLoop;
  Cleaner cleaner;
  std::atomic<int> runs{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cleaner.Add("blocking", [&](const Context&) {
    ++runs;
    // Held until the other thread's caller is waiting.
    released.wait_for(30s);
    return Error::New("done");
  });

  std::optional<Error> ownerResult;
  std::thread owner([&] {
    auto run = startCleanup(ownerLoop, cleaner, Context::Background(), "owner");
    runUntil(ownerLoop, [&] { return run->result.has_value(); });
    ownerResult = run->result;
  });
  // Wait until the owner's run has started, then ask from this thread's loop.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cleaner.Started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(cleaner.Started());
  auto other = startCleanup(otherLoop, cleaner, Context::Background(), "other");
  otherLoop.poll();
  EXPECT_FALSE(other->result.has_value());
  release.set_value();
  ASSERT_TRUE(runUntil(otherLoop, [&] { return other->result.has_value(); }));
  owner.join();
  ASSERT_TRUE(ownerResult && *ownerResult);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(SameError(*ownerResult, *other->result));
}

}  // namespace
}  // namespace vexil::lifecycle
