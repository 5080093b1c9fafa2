// The staged-activation handshake (HealthTracker) and the update error (ApplyError).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hostupdate/apply_error.hpp"
#include "hostupdate/health_tracker.hpp"

namespace vexil::hostupdate {
namespace {

namespace asio = boost::asio;

// Runs Wait on a loop of its own with `before` done first; ends by the deadline when nothing
// settles the outcome.
Error waitFor(HealthTracker& h, const std::string& id, const std::string& version,
              std::chrono::milliseconds deadline = std::chrono::milliseconds(20)) {
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Context::Background(), io.get_executor(), deadline);
  Error result = Errorf("not waited");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await h.Wait(ctx, id, version); }, asio::detached);
  io.run();
  cancel();
  return result;
}

TEST(HealthTracker, WaitEndsWithTheOutcome) {
  struct Case {
    std::string name;
    std::function<void(HealthTracker&)> before;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"acknowledged before the wait", [](HealthTracker& h) { h.Acknowledge("r1", "0.17.0"); }, ""},
      {"the candidate exited", [](HealthTracker& h) { EXPECT_TRUE(h.FailPending("r1", "0.17.0", Errorf("exit status 3"))); },
       "exit status 3"},
      {"exited without an error",
       [](HealthTracker& h) { EXPECT_TRUE(h.FailPending("r1", "0.17.0", Error{})); },
       "candidate Host exited before healthy acknowledgement"},
      {"an acknowledgement after a failure changes nothing",
       [](HealthTracker& h) {
         h.FailPending("r1", "0.17.0", Errorf("first"));
         h.Acknowledge("r1", "0.17.0");
         h.FailPending("r1", "0.17.0", Errorf("second"));
       },
       "first"},
      {"a failure after an acknowledgement wins",
       [](HealthTracker& h) {
         h.Acknowledge("r1", "0.17.0");
         h.FailPending("r1", "0.17.0", Errorf("exited"));
       },
       "exited"},
      {"another release's acknowledgement", [](HealthTracker& h) { h.Acknowledge("r1", "0.17.1"); },
       "context deadline exceeded"},
      {"another release id", [](HealthTracker& h) { h.Acknowledge("r2", "0.17.0"); }, "context deadline exceeded"},
      {"nothing", [](HealthTracker&) {}, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    HealthTracker h;
    c.before(h);
    EXPECT_EQ(waitFor(h, "r1", "0.17.0").Message(), c.want) << c.name;
  }
}

TEST(HealthTracker, WaitReturnsWhenTheOutcomeSettlesWhileWaiting) {
  asio::io_context io;
  HealthTracker h;
  Error result = Errorf("not waited");
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await h.Wait(Context::Background(), "r1", "1.0.0"); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)h.FailPending("r1", "1.0.0", Errorf("candidate ended"));
    co_return;
  }, asio::detached);
  io.run();
  EXPECT_EQ(result.Message(), "candidate ended");
}

TEST(HealthTracker, CommitOnlyAnUncommittedAcknowledgement) {
  const std::string none = "candidate Host has no uncommitted healthy acknowledgement";
  HealthTracker h;
  int commits = 0;
  auto commit = [&] {
    ++commits;
    return Error{};
  };
  EXPECT_EQ(h.Commit("r1", "1.0.0", commit).Message(), none);
  h.Acknowledge("r1", "1.0.0");
  // A failing commit leaves the outcome uncommitted: it can be tried again.
  EXPECT_EQ(h.Commit("r1", "1.0.0", [] { return Errorf("rename active.json: boom"); }).Message(),
            "rename active.json: boom");
  EXPECT_TRUE(h.Commit("r1", "1.0.0", commit).ok());
  EXPECT_EQ(h.Commit("r1", "1.0.0", commit).Message(), none);
  EXPECT_EQ(commits, 1);
  // Once committed, a later exit is not a failed update.
  EXPECT_FALSE(h.FailPending("r1", "1.0.0", Errorf("exit status 1")));
  EXPECT_TRUE(waitFor(h, "r1", "1.0.0").ok());

  // A recorded failure is what Commit returns, without running the commit function.
  HealthTracker failed;
  failed.Acknowledge("r2", "1.0.0");
  EXPECT_TRUE(failed.FailPending("r2", "1.0.0", Errorf("exit status 2")));
  EXPECT_EQ(failed.Commit("r2", "1.0.0", commit).Message(), "exit status 2");
  EXPECT_EQ(commits, 1);
}

TEST(ApplyError, TextCauseStageAndRetry) {
  const Error sentinel = NewSentinel("connection refused");
  Error cause = Errorf("download Host release: %w", sentinel);
  Error retryable = ApplyError{true, "update_download", cause}.AsError();
  Error final = ApplyError{false, "update_verify", Errorf("Host release SHA-256 mismatch")}.AsError();
  EXPECT_EQ(retryable.Message(), "download Host release: connection refused");
  EXPECT_TRUE(Is(retryable, sentinel));
  auto found = AsApplyError(Errorf("update: %w", retryable));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Stage, "update_download");
  EXPECT_TRUE(found->Retryable);
  EXPECT_TRUE(SameError(found->Err, cause));

  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"retryable", retryable, true},
      {"wrapped retryable", Errorf("x: %w", retryable), true},
      {"joined with a plain error", Join(Errorf("plain"), retryable), true},
      {"not retryable", final, false},
      // The outermost update error decides, as it does for the manager's own wrapping.
      {"final around retryable", ApplyError{false, "update_rollback", retryable}.AsError(), false},
      {"plain", Errorf("boom"), false},
      {"none", Error{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace vexil::hostupdate
