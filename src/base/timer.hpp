#pragma once
// Timer-based primitives for coroutines on one event loop: a wake-up notifier and a sleep.
//
//   Notifier readable(ex);                    // in the object that owns the condition
//   while (buffer.empty()) co_await readable.Wait();
//   ...                                       // elsewhere, after filling the buffer:
//   readable.Notify();
//
//   co_await (stream.Close() || SleepFor(std::chrono::seconds(3)));  // bounded wait
//
// Notifier is a timer that never expires: Notify cancels every pending Wait, which then returns.
// It holds no flag, so a Notify while nobody waits is lost; waiters therefore re-check their
// condition in a loop, as above. Wait also returns when the waiting coroutine is cancelled
// (for example because it lost a `||`). Single event-loop thread only; the Notifier must
// outlive its waiters and die on its executor's thread.
//
// SleepFor returns after the duration, or at once when the coroutine is cancelled.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil {

class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex)
      : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Notify() { timer_.cancel(); }
  boost::asio::awaitable<void> Wait() {
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
};

inline boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace vexil
