#include "lifecycle/expiry.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil::lifecycle {

namespace asio = boost::asio;

Time SystemClock::Now() { return Time::Now(); }

asio::awaitable<void> SystemClock::After(std::chrono::nanoseconds d) {
  // A steady-clock deadline this far out is "never" and cannot overflow the clock's range.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  d = std::clamp(d, std::chrono::nanoseconds(0), kLongest);
  // Already cancelled (a lost race): return without starting a wait that would throw.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Named first: g++ 12 mishandles temporaries built inside a co_await expression.
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await timer.async_wait(token);
}

asio::awaitable<void> WatchExpiry(Context ctx, Time expiresAt, std::shared_ptr<Clock> clock,
                                  ExpireFunc onExpire) {
  using namespace asio::experimental::awaitable_operators;
  if (!clock) clock = std::make_shared<SystemClock>();
  const std::chrono::nanoseconds remaining = expiresAt.Sub(clock->Now());
  if (remaining <= std::chrono::nanoseconds(0)) {
    if (onExpire) onExpire(ctx, kReasonSessionExpired);
    co_return;
  }
  if (ctx.Done()) co_return;
  auto waited = co_await (ctx.Wait() || clock->After(remaining));
  if (waited.index() == 1 && onExpire) onExpire(ctx, kReasonSessionExpired);
}

}  // namespace vexil::lifecycle
