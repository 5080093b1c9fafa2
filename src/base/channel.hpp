#pragma once
// Channel<T>: a bounded FIFO queue between coroutines on one event loop.
//
//   Channel<Event> events(ex, 1);
//   events.TrySend(ev);                                   // false when full or closed
//   co_await events.Send(ev);                             // waits for room; false once closed
//   while (auto ev = co_await events.Receive()) { ... }   // nullopt once closed and drained
//   auto r = co_await (events.Receive() || ctx.Wait());   // a lost race takes no item
//
// Threading: every member except TrySendFromAnyThread must be called on the thread that runs the
// channel's executor (our one event-loop thread). Coroutines on that thread need no locks.
//
// A Channel is a handle: copies share one queue, so a producer task and its owner can each hold
// one. Close() is explicit (dropping a handle does not close) and never drops buffered items:
// receivers drain them before they see the end.
//
// A Receive or Send whose awaiting operation is cancelled (for example because it lost a `||`)
// gives up without touching the queue: a receive takes no item, a send adds none.
//
// That holds between the two sides of one `||`, which cancel each other at once. In a longer
// chain, `a || b || c` is `(a || b) || c`: when a side of the inner race completes, the outer
// race learns of it only after the inner race's other side has finished cancelling, and in
// that gap `c` can take an item whose result is then thrown away. An owner that waits on
// several channels therefore races their Ready() (which takes nothing) and takes afterwards:
//
//   co_await (ctx.Wait() || updates.Ready() || events.Ready());
//   if (auto u = updates.TryReceive()) ... else if (auto ev = events.TryReceive()) ...
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil {

template <class T>
class Channel {
 public:
  // capacity 0 is taken as 1 (no rendezvous channels).
  Channel(boost::asio::any_io_executor ex, std::size_t capacity)
      : state_(std::make_shared<State>(std::move(ex), std::max<std::size_t>(capacity, 1))) {}

  // Queues value if there is room and the channel is open; never waits.
  bool TrySend(T value) const { return trySend(*state_, std::move(value)); }

  // Waits for room, then queues value: true. False when the channel is (or becomes) closed or the
  // wait is cancelled; value is then not queued.
  boost::asio::awaitable<bool> Send(T value) const { return send(state_, std::move(value)); }

  // The next item, waiting for one. nullopt once the channel is closed and drained, or when the
  // wait is cancelled.
  boost::asio::awaitable<std::optional<T>> Receive() const { return receive(state_); }

  // Waits until an item is buffered (true) or the channel is closed and drained (false); takes
  // nothing, so losing any race loses no item. False as well when the wait is cancelled.
  boost::asio::awaitable<bool> Ready() const { return ready(state_); }

  // The next item if one is buffered; never waits.
  std::optional<T> TryReceive() const {
    State& s = *state_;
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    s.send_wake.cancel();  // room for a waiting sender
    return v;
  }

  // No more sends; buffered items stay for the receivers. Idempotent.
  void Close() const {
    State& s = *state_;
    if (s.closed) return;
    s.closed = true;
    s.recv_wake.cancel();
    s.send_wake.cancel();
  }

  // From any thread: posts a TrySend to the channel's executor. The item is dropped there if the
  // channel is full or closed by then (use it for notifications that may be lost, such as "state
  // changed" nudges to a channel of capacity 1).
  void TrySendFromAnyThread(T value) const {
    boost::asio::post(state_->ex, [s = state_, v = std::move(value)]() mutable {
      (void)trySend(*s, std::move(v));
    });
  }

  bool Closed() const { return state_->closed; }
  std::size_t Size() const { return state_->items.size(); }
  std::size_t Capacity() const { return state_->capacity; }
  const boost::asio::any_io_executor& Executor() const { return state_->ex; }

 private:
  // Waiters sleep on a timer that never expires; a state change cancels the timer, which wakes
  // every waiter of that side to look again.
  struct State {
    State(boost::asio::any_io_executor e, std::size_t cap)
        : ex(e),
          capacity(cap),
          recv_wake(e, boost::asio::steady_timer::time_point::max()),
          send_wake(e, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::any_io_executor ex;
    std::size_t capacity;
    std::deque<T> items;
    bool closed = false;
    boost::asio::steady_timer recv_wake;
    boost::asio::steady_timer send_wake;
  };

  static bool trySend(State& s, T&& value) {
    if (s.closed || s.items.size() >= s.capacity) return false;
    s.items.push_back(std::move(value));
    s.recv_wake.cancel();
    return true;
  }

  // The state is held by the coroutine frame, so a waiter stays valid even if every handle is
  // dropped meanwhile.
  static boost::asio::awaitable<bool> send(std::shared_ptr<State> s, T value) {
    {
      // Let the launch of the calling operation finish before the queue is touched. Inside
      // `a || b` both sides are launched before either can be cancelled, and a side that
      // completes during its launch, after an earlier side already completed, has its result
      // thrown away: a receive must not take an item (nor a send queue one) at that point.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
    for (;;) {
      // Checked before every look at the queue: a cancelled coroutine must not queue or take
      // anything, and must not start another co_await (which would throw).
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
      if (s->closed) co_return false;
      if (s->items.size() < s->capacity) {
        s->items.push_back(std::move(value));
        s->recv_wake.cancel();
        co_return true;
      }
      co_await s->send_wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  static boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<State> s) {
    {
      // As in send.
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      co_await boost::asio::post(boost::asio::use_awaitable);
    }
    for (;;) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      if (!s->items.empty()) {
        std::optional<T> v(std::move(s->items.front()));
        s->items.pop_front();
        s->send_wake.cancel();
        co_return v;
      }
      if (s->closed) co_return std::nullopt;
      co_await s->recv_wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  static boost::asio::awaitable<bool> ready(std::shared_ptr<State> s) {
    for (;;) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return false;
      if (!s->items.empty()) co_return true;
      if (s->closed) co_return false;
      co_await s->recv_wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace vexil
