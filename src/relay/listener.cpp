#include <algorithm>
#include <atomic>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/relay.hpp"

namespace vexil::relay {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// One connection on offer. Its timer wakes the delivering task when the connection is taken or
// the listener closes.
struct Delivery {
  explicit Delivery(asio::any_io_executor ex, std::shared_ptr<net::Stream> c)
      : conn(std::move(c)), wake(std::move(ex), asio::steady_timer::time_point::max()) {}
  std::shared_ptr<net::Stream> conn;
  asio::steady_timer wake;
  bool taken = false;
};

// Closes a connection that nobody will use, without making the caller wait for the peer.
asio::awaitable<void> closeConn(std::shared_ptr<net::Stream> conn) {
  Error ignored = co_await conn->Close();
  (void)ignored;
}

void closeInBackground(const std::shared_ptr<net::Stream>& conn) {
  if (!conn) return;
  asio::co_spawn(conn->GetExecutor(), closeConn(conn), asio::detached);
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

}  // namespace

struct Listener::State {
  explicit State(asio::any_io_executor e) : ex(e), accept_wake(e, asio::steady_timer::time_point::max()) {}

  // On the event loop's thread, after `closed` was set.
  void wakeAll() {
    accept_wake.cancel();
    for (auto& d : queue) d->wake.cancel();
    queue.clear();
  }

  asio::any_io_executor ex;
  std::atomic<bool> closed{false};
  std::deque<std::shared_ptr<Delivery>> queue;  // offered and not yet taken, oldest first
  asio::steady_timer accept_wake;                // cancelled when a connection is offered or on close
};

Listener::Listener(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

std::shared_ptr<Listener> Listener::New(asio::any_io_executor ex) { return std::make_shared<Listener>(std::move(ex)); }

bool Listener::Closed() const { return state_->closed.load(); }

Error Listener::Close() {
  if (state_->closed.exchange(true)) return {};
  // Waiting tasks are woken at once on the event loop's thread, otherwise there as soon as it can.
  asio::dispatch(state_->ex, [s = state_] { s->wakeAll(); });
  return {};
}

asio::awaitable<Error> Listener::Deliver(Context ctx, std::shared_ptr<net::Stream> conn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<State> s = state_;
  if (s->closed) {
    closeInBackground(conn);
    co_return net::ErrClosed;
  }
  if (ctx.Done()) {
    closeInBackground(conn);
    co_return ctx.Err();
  }
  auto delivery = std::make_shared<Delivery>(s->ex, conn);
  conn.reset();  // held by the delivery until it is taken
  s->queue.push_back(delivery);
  s->accept_wake.cancel();

  // The delivery's timer is only ever cancelled (taken or closed), never expires.
  co_await (delivery->wake.async_wait(kTok) || ctx.Wait());

  if (delivery->taken) co_return Error{};  // the server owns the connection now
  std::erase(s->queue, delivery);
  std::shared_ptr<net::Stream> unused = std::move(delivery->conn);
  closeInBackground(unused);
  if (s->closed) co_return net::ErrClosed;
  if (Error err = ctx.Err()) co_return err;
  co_return ErrCanceled;  // the awaiting operation itself was cancelled
}

asio::awaitable<Result<std::shared_ptr<net::Stream>>> Listener::Accept() {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<State> s = state_;
  {
    // Let the launch of the calling operation finish before the queue is touched: inside `a || b`
    // a side that completes during its launch after the other side has won has its result thrown
    // away, and a connection taken then would be lost.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return ErrCanceled;
    co_await asio::post(s->ex, asio::use_awaitable);
  }
  for (;;) {
    // Checked before every look at the queue: a cancelled accept must not take a connection.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) co_return ErrCanceled;
    if (s->closed) co_return net::ErrClosed;
    if (!s->queue.empty()) {
      std::shared_ptr<Delivery> d = std::move(s->queue.front());
      s->queue.pop_front();
      d->taken = true;
      d->wake.cancel();
      co_return std::move(d->conn);
    }
    co_await s->accept_wake.async_wait(kTok);
  }
}

}  // namespace vexil::relay
