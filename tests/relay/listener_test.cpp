// The relay listener's hand-over rules: no buffering, who closes a connection in each outcome,
// and what a closed listener answers.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "relay/relay.hpp"
#include "relay/run_co.hpp"

namespace vexil::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using relaytest::RunCo;

// A stream that only records whether it was closed.
class FakeStream final : public net::Stream {
 public:
  explicit FakeStream(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() const override { return ex_; }
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t>) override { co_return net::ErrEOF; }
  asio::awaitable<Error> Write(std::span<const std::uint8_t>) override { co_return Error{}; }
  asio::awaitable<Error> Close() override {
    ++closes;
    co_return Error{};
  }
  void Abort() override { ++closes; }
  std::string RemoteAddress() const override { return ""; }
  int closes = 0;

 private:
  asio::any_io_executor ex_;
};

// The outcome of one Deliver running in the background.
struct Delivered {
  bool done = false;
  Error err;
};

asio::awaitable<void> deliverTask(std::shared_ptr<Listener> l, Context ctx, std::shared_ptr<net::Stream> conn,
                                  std::shared_ptr<Delivered> out) {
  out->err = co_await l->Deliver(ctx, conn);
  out->done = true;
}

std::shared_ptr<Delivered> StartDeliver(asio::io_context& io, const std::shared_ptr<Listener>& l, Context ctx,
                                        std::shared_ptr<net::Stream> conn) {
  auto out = std::make_shared<Delivered>();
  asio::co_spawn(io, deliverTask(l, std::move(ctx), std::move(conn), out), asio::detached);
  return out;
}

// Lets every runnable handler run; nothing here waits on time.
void Settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

class ListenerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<Listener> listener = Listener::New(io.get_executor());
  std::shared_ptr<FakeStream> NewConn() { return std::make_shared<FakeStream>(io.get_executor()); }
};

TEST_F(ListenerTest, DeliverHandsTheConnectionToAcceptUnchanged) {
  auto conn = NewConn();
  auto delivered = StartDeliver(io, listener, Context::Background(), conn);
  Settle(io);
  EXPECT_FALSE(delivered->done) << "Deliver must wait for Accept";

  RunCo(io, [](std::shared_ptr<Listener> l, std::shared_ptr<FakeStream> want) -> asio::awaitable<void> {
    Result<std::shared_ptr<net::Stream>> got = co_await l->Accept();
    EXPECT_TRUE(got.ok()) << got.error().Message();
    if (got) {
      EXPECT_EQ(got->get(), want.get());
    }
  }(listener, conn));
  Settle(io);
  EXPECT_TRUE(delivered->done);
  EXPECT_FALSE(delivered->err) << delivered->err.Message();
  EXPECT_EQ(conn->closes, 0) << "an accepted connection belongs to the server";

  // Closing the listener leaves accepted connections alone.
  EXPECT_FALSE(listener->Close());
  Settle(io);
  EXPECT_EQ(conn->closes, 0);
}

TEST_F(ListenerTest, AcceptWaitsForADelivery) {
  std::optional<Result<std::shared_ptr<net::Stream>>> accepted;
  asio::co_spawn(io, [](std::shared_ptr<Listener> l, auto* out) -> asio::awaitable<void> {
    out->emplace(co_await l->Accept());
  }(listener, &accepted), asio::detached);
  Settle(io);
  EXPECT_FALSE(accepted.has_value());

  auto conn = NewConn();
  auto delivered = StartDeliver(io, listener, Context::Background(), conn);
  Settle(io);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(accepted->ok()) << accepted->error().Message();
  EXPECT_EQ(accepted->value().get(), conn.get());
  EXPECT_TRUE(delivered->done);
  EXPECT_FALSE(delivered->err);
}

TEST_F(ListenerTest, DeliverAfterCloseClosesTheConnectionAtOnce) {
  EXPECT_FALSE(listener->Close());
  EXPECT_FALSE(listener->Close()) << "a second Close does nothing and succeeds";
  EXPECT_TRUE(listener->Closed());
  auto conn = NewConn();
  RunCo(io, [](std::shared_ptr<Listener> l, std::shared_ptr<FakeStream> c) -> asio::awaitable<void> {
    Error err = co_await l->Deliver(Context::Background(), c);
    EXPECT_TRUE(Is(err, net::ErrClosed)) << err.Message();
    EXPECT_EQ(err.Message(), "use of closed network connection");
  }(listener, conn));
  Settle(io);
  EXPECT_EQ(conn->closes, 1);
}

TEST_F(ListenerTest, CloseReleasesEveryWaitingDeliverAndClosesTheirConnections) {
  std::vector<std::shared_ptr<FakeStream>> conns;
  std::vector<std::shared_ptr<Delivered>> delivered;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(NewConn());
    delivered.push_back(StartDeliver(io, listener, Context::Background(), conns.back()));
  }
  Settle(io);
  for (auto& d : delivered) EXPECT_FALSE(d->done) << "Deliver must block while nobody accepts";

  EXPECT_FALSE(listener->Close());
  Settle(io);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    EXPECT_TRUE(delivered[i]->done);
    EXPECT_TRUE(Is(delivered[i]->err, net::ErrClosed)) << delivered[i]->err.Message();
    EXPECT_EQ(conns[i]->closes, 1);
  }
}

TEST_F(ListenerTest, DeliverWhoseContextEndsReturnsTheContextError) {
  struct Case {
    const char* name;
    bool deadline;  // else cancelled
    Error want;
  };
  for (const Case& c : {Case{"cancel", false, ErrCanceled}, Case{"deadline", true, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    auto conn = NewConn();
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), io.get_executor(), std::chrono::milliseconds(1))
                                    : WithCancel(Context::Background());
    auto delivered = StartDeliver(io, listener, ctx, conn);
    Settle(io);
    EXPECT_FALSE(delivered->done);
    if (!c.deadline) cancel();
    io.restart();
    for (int i = 0; i < 200 && !delivered->done; ++i) io.run_one_for(std::chrono::milliseconds(50));
    Settle(io);
    ASSERT_TRUE(delivered->done);
    EXPECT_TRUE(Is(delivered->err, c.want)) << delivered->err.Message();
    EXPECT_EQ(conn->closes, 1);
    cancel();
  }
  // The abandoned deliveries are gone: a later connection is the one accepted.
  auto next = NewConn();
  auto delivered = StartDeliver(io, listener, Context::Background(), next);
  RunCo(io, [](std::shared_ptr<Listener> l, std::shared_ptr<FakeStream> want) -> asio::awaitable<void> {
    Result<std::shared_ptr<net::Stream>> got = co_await l->Accept();
    EXPECT_TRUE(got.ok());
    if (got) {
      EXPECT_EQ(got->get(), want.get());
    }
  }(listener, next));
}

TEST_F(ListenerTest, AcceptOnAClosedListener) {
  // One Accept waiting when the listener closes, one after.
  std::optional<Result<std::shared_ptr<net::Stream>>> waiting;
  asio::co_spawn(io, [](std::shared_ptr<Listener> l, auto* out) -> asio::awaitable<void> {
    out->emplace(co_await l->Accept());
  }(listener, &waiting), asio::detached);
  Settle(io);
  EXPECT_FALSE(waiting.has_value());
  EXPECT_FALSE(listener->Close());
  Settle(io);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(Is(waiting->error(), net::ErrClosed)) << waiting->error().Message();

  RunCo(io, [](std::shared_ptr<Listener> l) -> asio::awaitable<void> {
    Result<std::shared_ptr<net::Stream>> got = co_await l->Accept();
    EXPECT_TRUE(Is(got.error(), net::ErrClosed));
  }(listener));
}

TEST_F(ListenerTest, ConnectionsAreAcceptedInDeliveryOrder) {
  std::vector<std::shared_ptr<FakeStream>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(NewConn());
    (void)StartDeliver(io, listener, Context::Background(), conns.back());
    Settle(io);
  }
  RunCo(io, [](std::shared_ptr<Listener> l, std::vector<std::shared_ptr<FakeStream>> want) -> asio::awaitable<void> {
    for (auto& w : want) {
      Result<std::shared_ptr<net::Stream>> got = co_await l->Accept();
      EXPECT_TRUE(got.ok());
      if (got) {
      EXPECT_EQ(got->get(), w.get());
    }
    }
  }(listener, conns));
}

TEST_F(ListenerTest, AnAcceptThatLosesARaceTakesNoConnection) {
  // No delivery is on offer while the race runs: the abandoned Accept must not take the next one.
  auto later = NewConn();
  RunCo(io, [](std::shared_ptr<Listener> l) -> asio::awaitable<void> {
    auto immediate = []() -> asio::awaitable<int> { co_return 1; };
    auto raced = co_await (l->Accept() || immediate());
    EXPECT_EQ(raced.index(), 1u);
  }(listener));
  auto delivered = StartDeliver(io, listener, Context::Background(), later);
  Settle(io);
  EXPECT_FALSE(delivered->done) << "the connection must still be on offer";

  // A delivery is on offer when the race starts: whichever side wins, the connection is handed
  // over exactly once.
  RunCo(io, [](std::shared_ptr<Listener> l, std::shared_ptr<FakeStream> first) -> asio::awaitable<void> {
    auto immediate = []() -> asio::awaitable<int> { co_return 1; };
    auto raced = co_await (l->Accept() || immediate());
    std::shared_ptr<net::Stream> got;
    if (raced.index() == 0) {
      Result<std::shared_ptr<net::Stream>>& r = std::get<0>(raced);
      EXPECT_TRUE(r.ok());
      if (r) got = *r;
    } else {
      Result<std::shared_ptr<net::Stream>> r = co_await l->Accept();
      EXPECT_TRUE(r.ok());
      if (r) got = *r;
    }
    EXPECT_EQ(got.get(), first.get());
  }(listener, later));
  Settle(io);
  EXPECT_TRUE(delivered->done);
  EXPECT_FALSE(delivered->err);
  EXPECT_EQ(later->closes, 0);
}

}  // namespace
}  // namespace vexil::relay
