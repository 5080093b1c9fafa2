#pragma once
// Cancellation and deadlines, in the manner of Go's context package.
//
//   auto [ctx, cancel] = WithTimeout(parent, ex, std::chrono::seconds(10));
//   auto r = co_await (DoWork() || ctx.Wait());     // first of the two wins
//   if (r.index() == 1) return ctx.Err();           // ErrDeadlineExceeded or the parent's error
//   cancel();                                        // always release what the context holds
//
// A Context is a cheap handle to shared state; copies see the same state, and every member is
// safe to call from any thread. A child ends when its parent ends (with the parent's error);
// ending a child never touches its parent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"

namespace vexil {

inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

namespace detail {
struct ContextState;
}

class Context {  // cheap-to-copy handle (shared state), thread-safe
 public:
  Context();  // == Background()
  static Context Background();  // never ends

  bool Done() const;
  // Empty while live; ErrCanceled, ErrDeadlineExceeded, or the cause given to a cancel-with-cause
  // function (see WithCancelCause).
  Error Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  class Registration;  // move-only; unregisters on destruction

  // Runs fn once when the context ends; at once (inline) if it already has. fn may run on whichever
  // thread ends the context; callers that touch loop state post back to their executor.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Completes (never throws) when the context ends, or when the awaiting operation is cancelled
  // (for example because it lost a `||` race). Use: co_await (op || ctx.Wait()).
  // The Context need not outlive the returned awaitable: it holds its own copy.
  boost::asio::awaitable<void> Wait() const;

 private:
  friend struct detail::ContextState;
  explicit Context(std::shared_ptr<detail::ContextState> state);
  std::shared_ptr<detail::ContextState> state_;  // null: Background
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Unregisters now. Afterwards the callback is not started; a call already running on another
  // thread (which ended the context at this moment) may still be finishing.
  void Reset();

 private:
  friend struct detail::ContextState;
  friend class Context;
  Registration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;  // idempotent, thread-safe
// Like CancelFunc, but the context's Err() becomes `cause` (ErrCanceled when cause is empty).
using CancelCauseFunc = std::function<void(Error cause)>;  // idempotent, thread-safe

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);

// Ends with ErrDeadlineExceeded at the deadline (the earlier of its own and the parent's);
// the timer runs on `ex`. Call the cancel function when done with the context so that the timer
// is released at once; the io_context behind `ex` must still exist when it is called.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, boost::asio::any_io_executor ex,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, boost::asio::any_io_executor ex,
                                           std::chrono::steady_clock::duration timeout);

// Runs `op` until it completes or `ctx` ends, whichever comes first. When the context wins, op is
// cancelled (through its cancellation slot) and ctx.Err() is the result.
//   Result<Bytes> r = co_await RunWithContext(ctx, ReadFrame(stream));
template <class T>
boost::asio::awaitable<Result<T>> RunWithContext(Context ctx,
                                                 boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Err();
  auto raced = co_await (std::move(op) || ctx.Wait());
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return ctx.Err();
}

// The same for operations that report only an Error.
boost::asio::awaitable<Error> RunWithContext(Context ctx, boost::asio::awaitable<Error> op);

}  // namespace vexil
