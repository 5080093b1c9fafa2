#include "base/task_group.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil {

namespace asio = boost::asio;

struct TaskGroup::State {
  State(asio::any_io_executor e, const Context& parent)
      : ex(e), wake(e, asio::steady_timer::time_point::max()) {
    auto [c, cancel_fn] = WithCancelCause(parent);
    ctx = std::move(c);
    cancel = std::move(cancel_fn);
  }

  asio::any_io_executor ex;
  Context ctx;
  CancelCauseFunc cancel;
  std::size_t running = 0;
  std::vector<Error> errors;
  asio::steady_timer wake;  // never expires; cancelled when the last task finishes

  void Finished(std::exception_ptr e, Error err) {
    if (e) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
      err = Errorf("task ended by an exception: %s", what);
      std::fprintf(stderr, "%s\n", err.Message().c_str());
    }
    if (err) errors.push_back(std::move(err));
    if (--running == 0) wake.cancel();
  }
};

TaskGroup::TaskGroup(asio::any_io_executor ex, const Context& parent)
    : state_(std::make_shared<State>(std::move(ex), parent)) {}

TaskGroup::~TaskGroup() { state_->cancel(ErrCanceled); }

const Context& TaskGroup::Ctx() const { return state_->ctx; }

void TaskGroup::Spawn(asio::awaitable<void> task) {
  ++state_->running;
  asio::co_spawn(state_->ex, std::move(task),
                 [s = state_](std::exception_ptr e) { s->Finished(e, Error()); });
}

void TaskGroup::Spawn(asio::awaitable<Error> task) {
  ++state_->running;
  asio::co_spawn(state_->ex, std::move(task),
                 [s = state_](std::exception_ptr e, Error err) { s->Finished(e, std::move(err)); });
}

void TaskGroup::Cancel() { state_->cancel(ErrCanceled); }
void TaskGroup::CancelWithCause(Error cause) { state_->cancel(std::move(cause)); }

std::size_t TaskGroup::Running() const { return state_->running; }

asio::awaitable<Error> TaskGroup::Wait() { return waitAll(state_); }

asio::awaitable<Error> TaskGroup::waitAll(std::shared_ptr<State> s) {
  for (;;) {
    if (s->running == 0) co_return Join(s->errors);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return ErrCanceled;
    co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vexil
