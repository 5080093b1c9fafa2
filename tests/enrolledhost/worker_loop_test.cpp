// The enrolled worker loop's own decisions: which results start a run again, the reconnect
// delays, and the start-up failures a stored identity leads to (each ends the worker at once,
// without a restart). The connected run is covered end to end in tests/e2e/worker_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "enrolledhost/run_detail.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "persistent/store.hpp"
#include "platform/file_io.hpp"
#include "support/devbridge_co.hpp"
#include "support/enrolled_identity.hpp"

namespace vexil::enrolledhost {
namespace {

namespace asio = boost::asio;

TEST(RunWithRestarts, OnlyRestartRequestsRunAgain) {
  const Error other = Error::New("socket closed");
  struct Case {
    const char* name;
    std::vector<Error> results;  // what successive runs return
    Error want;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"nil ends", {Error{}}, Error{}, 1},
      {"an error ends", {other}, other, 1},
      {"restarts run again at once", {ErrTenantTransferRestart, ErrBridgeMigrationRestart, Error{}}, Error{}, 3},
      {"a wrapped restart too", {Errorf("handler: %w", ErrTransportMigrationRestart), other}, other, 2},
      {"revocation is not a restart", {ErrDeviceRevoked}, ErrDeviceRevoked, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::size_t calls = 0;
    Error got;
    const std::function<asio::awaitable<Error>(Context)> run = [&](Context) -> asio::awaitable<Error> {
      co_return c.results[calls++];
    };
    testing::RunCo(io, [&]() -> asio::awaitable<void> { got = co_await detail::RunWithRestarts(Context::Background(), run); }());
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(SameError(got, c.want) || (!got && !c.want)) << got.Message();
  }

  // A stop requested before a run: no run, nil.
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::size_t calls = 0;
  Error got = Error::New("unset");
  const std::function<asio::awaitable<Error>(Context)> run = [&](Context) -> asio::awaitable<Error> {
    ++calls;
    co_return Error{};
  };
  testing::RunCo(io, [&]() -> asio::awaitable<void> { got = co_await detail::RunWithRestarts(ctx, run); }());
  EXPECT_EQ(calls, 0u);
  EXPECT_FALSE(got);
}

TEST(RunChannel, ReconnectDelaysDoubleUpToThirtyTwoSeconds) {
  std::vector<long> delays;
  std::chrono::seconds d{1};
  for (int i = 0; i < 8; ++i, d = detail::NextReconnectDelay(d)) delays.push_back(d.count());
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32}));
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = testing::NewStoreUnder(programData_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
  }
  Error run(std::shared_ptr<persistent::Store> store) {
    asio::io_context io;
    Config cfg;
    cfg.Store = std::move(store);
    Error got;
    testing::RunCo(io, [&]() -> asio::awaitable<void> { got = co_await enrolledhost::Run(Context::Background(), cfg); }());
    return got;
  }

  testing::TempProgramData programData_;
  std::shared_ptr<persistent::Store> store_;
};

TEST_F(StartupTest, AStoredIdentityThisBuildCannotRunEndsTheWorkerWithItsStage) {
  Error none = run(nullptr);
  ASSERT_TRUE(AsStartupFailure(none));
  EXPECT_EQ(AsStartupFailure(none)->Stage, kStageStateLoad);
  EXPECT_EQ(none.Message(), "Host startup state_load: persistent Host store is required");

  Error missing = run(store_);  // nothing enrolled yet
  ASSERT_TRUE(AsStartupFailure(missing)) << missing.Message();
  EXPECT_EQ(AsStartupFailure(missing)->Stage, kStageStateLoad);

  struct Case {
    const char* name;
    std::function<void(persistent::Enrollment&)> edit;
    std::string_view stage;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"retired transport", [](auto& e) { e.state.ActiveTransport.clear(); }, kStageTransportCheck,
       persistent::ErrLegacyTransport.Message()},
      {"Bridge migration in a phase this build does not know",
       [](auto& e) {
         e.state.PendingBridgeURL = "https://other.example";
         e.state.BridgeMigrationID = "bm-1";
         e.state.BridgeMigrationPhase = "verifying";
       },
       kStageBridgePrepare, "unknown Bridge migration phase \"verifying\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persistent::Enrollment e = testing::SampleEnrollment();
    c.edit(e);
    ASSERT_FALSE(store_->SaveEnrollment(e));
    Error got = run(store_);
    std::optional<StartupFailure> failure = AsStartupFailure(got);
    ASSERT_TRUE(failure) << got.Message();
    EXPECT_EQ(failure->Stage, c.stage);
    EXPECT_NE(got.Message().find(c.text), std::string::npos) << got.Message();
  }
}

}  // namespace
}  // namespace vexil::enrolledhost
