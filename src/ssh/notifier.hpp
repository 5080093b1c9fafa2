#pragma once
// Internal: wakes every coroutine waiting on it (a timer that never expires; Notify cancels the
// pending waits). Waiters re-check their condition in a loop, so a notification that comes
// while nobody waits is harmless to lose. Single event-loop thread only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil::ssh::detail {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  boost::asio::awaitable<void> Wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
};

// Returns from the calling coroutine (with the given value, if any) when it has been asked to
// stop, for example because it lost a `||` race: it must then not start another co_await.
// Written as statements: g++ 12 mishandles a co_await inside an if condition.
#define VEXIL_SSH_RETURN_IF_CANCELLED(...)                                               \
  do {                                                                                   \
    auto vexil_cancel_state_ = co_await boost::asio::this_coro::cancellation_state;     \
    if (vexil_cancel_state_.cancelled() != boost::asio::cancellation_type::none) {      \
      co_return __VA_ARGS__;                                                             \
    }                                                                                    \
  } while (false)

}  // namespace vexil::ssh::detail
