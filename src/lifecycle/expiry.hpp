#pragma once
// The session's expiry: a replaceable clock and the watcher that fires at the capsule's expiry.
//
//   co_spawn(ex, lifecycle::WatchExpiry(ctx, capsule.ExpiresAt, nullptr,
//                                       [&](const Context&, std::string_view reason) {
//                                         requestClose(std::string(reason));
//                                       }),
//            detached);
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/time.hpp"

namespace vexil::lifecycle {

inline constexpr std::string_view kReasonSessionExpired = "session_expired";

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Completes once `d` has passed, on the awaiting coroutine's executor. Completes early (and
  // without throwing) when the awaiting operation is cancelled, e.g. when it loses a `||`.
  virtual boost::asio::awaitable<void> After(std::chrono::nanoseconds d) = 0;
};

// The system clock: Now is the current UTC time, After a steady (monotonic) timer.
class SystemClock final : public Clock {
 public:
  Time Now() override;
  boost::asio::awaitable<void> After(std::chrono::nanoseconds d) override;
};

// Called with the watcher's context and the reason "session_expired". It must not block: the
// session owner passes its non-blocking close request.
using ExpireFunc = std::function<void(const Context& ctx, std::string_view reason)>;

// Waits until the context ends (returns without calling) or the expiry time is reached (calls
// onExpire). An expiry that is already due calls onExpire at once, even when the context has
// ended. A null clock is the SystemClock.
boost::asio::awaitable<void> WatchExpiry(Context ctx, Time expiresAt, std::shared_ptr<Clock> clock,
                                         ExpireFunc onExpire);

}  // namespace vexil::lifecycle
