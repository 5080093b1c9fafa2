#include "platform/interrupt.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil::platform {

namespace asio = boost::asio;

struct InterruptWatcher::State {
  explicit State(asio::any_io_executor executor) : signals(executor) {}
  asio::signal_set signals;
};

InterruptWatcher::InterruptWatcher(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  // Registration replaces the default action; a signal that arrives before the first Wait() is
  // queued by the set and delivered to it.
  boost::system::error_code ec;
  state_->signals.add(SIGINT, ec);
  state_->signals.add(SIGTERM, ec);
}

InterruptWatcher::~InterruptWatcher() = default;

asio::awaitable<std::optional<InterruptKind>> InterruptWatcher::Wait() {
  std::shared_ptr<State> state = state_;
  auto [ec, signal] = co_await state->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return signal == SIGINT ? InterruptKind::kInterrupt : InterruptKind::kTerminate;
}

void InterruptWatcher::Cancel() {
  boost::system::error_code ec;
  state_->signals.cancel(ec);
}

asio::awaitable<std::optional<InterruptKind>> WaitForInterrupt() {
  InterruptWatcher watcher(co_await asio::this_coro::executor);
  co_return co_await watcher.Wait();
}

}  // namespace vexil::platform
