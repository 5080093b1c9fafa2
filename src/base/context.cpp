#include "base/context.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // ordered: run in registration order
  Context::Registration parent_reg;                           // our entry in the parent
  std::shared_ptr<asio::steady_timer> timer;                  // deadline timer, if any
  asio::any_io_executor timer_ex;

  // Ends the context with err (first call wins) and runs the callbacks outside the lock.
  void End(Error cause) {
    std::map<std::uint64_t, std::function<void()>> run;
    Context::Registration parent;
    std::shared_ptr<asio::steady_timer> t;
    asio::any_io_executor ex;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(cause);
      run.swap(callbacks);
      parent = std::move(parent_reg);
      t = std::move(timer);
      ex = std::move(timer_ex);
    }
    // Leave the parent's list now: an ended child must not linger in a long-lived parent.
    parent.Reset();
    if (t) {
      // The timer belongs to its executor's thread; cancel it there.
      asio::post(ex, [t] { t->cancel(); });
    }
    for (auto& [id, fn] : run) {
      if (fn) fn();
    }
  }

  void Unregister(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mu);
    auto it = callbacks.find(id);
    if (it == callbacks.end()) return;
    dropped = std::move(it->second);
    callbacks.erase(it);
  }

  static Context Make(std::shared_ptr<ContextState> state) { return Context(std::move(state)); }
  static const std::shared_ptr<ContextState>& Of(const Context& ctx) { return ctx.state_; }

  // A new live child of parent: it inherits the parent's deadline and ends with the parent.
  static std::shared_ptr<ContextState> NewChild(const Context& parent) {
    auto child = std::make_shared<ContextState>();
    const auto& p = Of(parent);
    if (!p) return child;  // Background never ends
    child->deadline = parent.Deadline();
    std::weak_ptr<ContextState> weak = child;
    auto reg = parent.OnDone([weak, p = std::weak_ptr<ContextState>(p)] {
      auto c = weak.lock();
      auto pp = p.lock();
      if (c && pp) {
        Error e;
        {
          std::lock_guard lock(pp->mu);
          e = pp->err;
        }
        c->End(e);
      }
    });
    {
      std::lock_guard lock(child->mu);
      if (!child->done) {
        child->parent_reg = std::move(reg);
        return child;
      }
    }
    return child;  // ended already (parent had ended); reg unregisters on return
  }
};

}  // namespace detail

using detail::ContextState;

Context::Context() = default;
Context::Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
Context Context::Background() { return Context(); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return Registration();  // Background never ends: fn is never called
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  if (fn) fn();
  return Registration();
}

namespace {

asio::awaitable<void> waitFor(Context ctx) {
  if (ctx.Done()) co_return;
  // A cancelled awaiting operation completes at once (and without the throw that co_await would
  // raise on a cancelled coroutine).
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  Context::Registration reg;
  // The wait is started before the context can wake it, so a wake-up is never lost; the wake-up
  // is posted, since the timer belongs to the loop's thread.
  // Named, not built inside the co_await expression: g++ 12 destroys such temporaries twice.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiate = [&ctx, &reg, timer, ex](auto handler) {
    timer->async_wait(std::move(handler));
    reg = ctx.OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
}

}  // namespace

asio::awaitable<void> Context::Wait() const { return waitFor(*this); }

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->Unregister(id_);
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto child = ContextState::NewChild(parent);
  CancelCauseFunc cancel = [child](Error cause) {
    child->End(cause ? std::move(cause) : ErrCanceled);
  };
  return {ContextState::Make(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto child = ContextState::NewChild(parent);
  CancelFunc cancel = [child] { child->End(ErrCanceled); };
  return {ContextState::Make(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, asio::any_io_executor ex,
                                            Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first anyway (with its own error).
    return WithCancel(parent);
  }
  auto child = ContextState::NewChild(parent);
  CancelFunc cancel = [child] { child->End(ErrCanceled); };
  {
    std::lock_guard lock(child->mu);
    child->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    child->End(ErrDeadlineExceeded);
    return {ContextState::Make(child), std::move(cancel)};
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  std::weak_ptr<ContextState> weak = child;
  // The pending wait keeps the timer alive; it holds the context only weakly so that a forgotten
  // context does not outlive its handles. The wait starts before the timer is published, so a
  // cancellation posted by End always finds it pending.
  timer->async_wait([weak, timer](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the context ended some other way
    if (auto c = weak.lock()) c->End(ErrDeadlineExceeded);
  });
  bool ended = false;
  {
    std::lock_guard lock(child->mu);
    ended = child->done;
    if (!ended) {
      child->timer = timer;
      child->timer_ex = ex;
    }
  }
  if (ended) asio::post(ex, [timer] { timer->cancel(); });
  return {ContextState::Make(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, asio::any_io_executor ex,
                                           Clock::duration timeout) {
  return WithDeadline(parent, std::move(ex), Clock::now() + timeout);
}

asio::awaitable<Error> RunWithContext(Context ctx, asio::awaitable<Error> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Err();
  auto raced = co_await (std::move(op) || ctx.Wait());
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return ctx.Err();
}

}  // namespace vexil
