#pragma once
// Internal: the engine's wake-ups (base's Notifier: waiters re-check their condition in a loop)
// and the check with which a woken coroutine gives up once it has been cancelled.
#include <boost/asio/this_coro.hpp>

#include "base/timer.hpp"

namespace vexil::ssh::detail {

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
