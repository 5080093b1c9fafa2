#include "platform/interrupt.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/win32/windows.hpp"

namespace vexil::platform {

namespace asio = boost::asio;

// Lives on the watcher's executor; the console handler thread only posts to it.
struct InterruptWatcher::State : std::enable_shared_from_this<InterruptWatcher::State> {
  explicit State(asio::any_io_executor ex) : executor(ex), wake(ex) {}

  void Notify(InterruptKind kind) {
    asio::post(executor, [self = shared_from_this(), kind] {
      if (!self->pending) self->pending = kind;
      self->wake.cancel();
    });
  }

  asio::any_io_executor executor;
  asio::steady_timer wake;
  std::optional<InterruptKind> pending;
};

namespace {

// The console handler is process-wide; it fans out to every live watcher.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<InterruptWatcher::State>> watchers;
  bool installed = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: the handler may run during exit
  return *r;
}

BOOL WINAPI consoleHandler(DWORD type) {
  InterruptKind kind;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      kind = InterruptKind::kInterrupt;
      break;
    case CTRL_CLOSE_EVENT:
      kind = InterruptKind::kTerminate;
      break;
    default:
      return FALSE;  // logoff and shutdown: left to the default handling
  }
  std::vector<std::shared_ptr<InterruptWatcher::State>> targets;
  {
    std::lock_guard lock(registry().mu);
    targets = registry().watchers;
  }
  if (targets.empty()) return FALSE;
  for (auto& target : targets) target->Notify(kind);
  if (kind == InterruptKind::kTerminate) {
    // Returning lets the system end the process at once. Holding this thread gives the program
    // the system's grace period to clean up; the process exits on its own when it is done.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

InterruptWatcher::InterruptWatcher(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.watchers.push_back(state_);
  if (!r.installed) r.installed = ::SetConsoleCtrlHandler(consoleHandler, TRUE) != FALSE;
}

InterruptWatcher::~InterruptWatcher() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase(r.watchers, state_);
  if (r.watchers.empty() && r.installed) {
    ::SetConsoleCtrlHandler(consoleHandler, FALSE);
    r.installed = false;
  }
}

asio::awaitable<std::optional<InterruptKind>> InterruptWatcher::Wait() {
  std::shared_ptr<State> state = state_;
  for (;;) {
    if (state->pending) {
      InterruptKind kind = *state->pending;
      state->pending.reset();
      co_return kind;
    }
    state->wake.expires_at(std::chrono::steady_clock::time_point::max());
    // The timer never expires: it ends only by cancellation. A notification cancels it after
    // setting `pending`; a cancellation without one comes from the caller.
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!state->pending) co_return std::nullopt;
  }
}

void InterruptWatcher::Cancel() { state_->wake.cancel(); }

asio::awaitable<std::optional<InterruptKind>> WaitForInterrupt() {
  InterruptWatcher watcher(co_await asio::this_coro::executor);
  co_return co_await watcher.Wait();
}

}  // namespace vexil::platform
