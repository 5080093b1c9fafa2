#pragma once
// Internal to the net package: error texts and ending an operation when a Context ends.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <boost/system/error_code.hpp>

#include "base/context.hpp"

namespace vexil::net::detail {

// Text of a system or library error in Go's manner (lower case, "EOF" for end of stream).
std::string ErrorText(const boost::system::error_code& ec);

// "host:port", with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Runs `abort` on the executor when ctx ends, unless disarmed first (by destruction). Create and
// destroy on the executor's thread.
class Watchdog {
 public:
  Watchdog(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> abort)
      : state_(std::make_shared<State>()) {
    state_->abort = std::move(abort);
    std::weak_ptr<State> weak = state_;
    registration_ = ctx.OnDone([weak, ex] {
      boost::asio::post(ex, [weak] {
        auto state = weak.lock();
        if (!state || !state->armed) return;
        state->armed = false;
        state->abort();
      });
    });
  }
  ~Watchdog() {
    registration_.Reset();
    state_->armed = false;
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  struct State {
    bool armed = true;
    std::function<void()> abort;
  };
  std::shared_ptr<State> state_;
  Context::Registration registration_;
};

}  // namespace vexil::net::detail
