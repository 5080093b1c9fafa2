#include "hostsupervisor/worker_controller.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "hostsupervisor/diagnostics.hpp"

namespace vexil::hostsupervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Gives the turn back when the holder leaves, on every path.
class TurnHeld {
 public:
  explicit TurnHeld(const Channel<std::monostate>& turn) : turn_(turn) {}
  ~TurnHeld() { (void)turn_.TryReceive(); }
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;

 private:
  const Channel<std::monostate>& turn_;
};

}  // namespace

WorkerController::WorkerController(std::string root, WorkerEvents events, StartWorkerFunc start,
                                   WorkerControllerOptions options)
    : root_(std::move(root)),
      events_(std::move(events)),
      start_(std::move(start)),
      options_(std::move(options)),
      turn_(events_.Executor(), 1) {
  if (options_.StopLimit <= std::chrono::steady_clock::duration::zero()) options_.StopLimit = kWorkerStopLimit;
}

asio::awaitable<Error> WorkerController::stopActive() {
  auto [limit, cancel] = WithTimeout(Context::Background(), events_.Executor(), options_.StopLimit);
  Error err = co_await active_->Stop(limit);
  cancel();
  co_return err;
}

asio::awaitable<Error> WorkerController::Restart(Context ctx, std::string executable, std::string releaseID,
                                                 std::string version) {
  if (ctx.Done()) co_return ctx.Err();
  auto took = co_await (turn_.Send(std::monostate{}) || ctx.Wait());
  if (took.index() != 0 || !std::get<0>(took)) co_return ctx.Done() ? ctx.Err() : ErrCanceled;
  TurnHeld held(turn_);

  if (active_) {
    Error err = co_await stopActive();
    if (err && !Is(err, ErrCanceled)) co_return Errorf("stop previous Host worker: %w", err);
    active_.reset();
    instance_ = 0;
  }
  const std::uint64_t instance = ++counter_;
  const auto startedAt = std::chrono::steady_clock::now();
  WorkerStart start{options_.Ctx, options_.Lifetime, instance, executable, root_, releaseID, version, events_,
                    options_.Tasks};
  Result<std::shared_ptr<Worker>> worker = start_(start);
  if (!worker) co_return worker.error();
  active_ = std::move(*worker);
  instance_ = instance;
  releaseID_ = std::move(releaseID);
  version_ = std::move(version);
  executable_ = std::move(executable);
  startedAt_ = startedAt;
  co_return Error{};
}

asio::awaitable<void> WorkerController::Stop() {
  if (!co_await turn_.Send(std::monostate{})) co_return;
  TurnHeld held(turn_);
  if (!active_) co_return;
  (void)co_await stopActive();
  active_.reset();
  instance_ = 0;
}

bool WorkerController::IsCurrent(std::uint64_t instance) const { return instance != 0 && instance == instance_; }

std::optional<CurrentReleaseInfo> WorkerController::CurrentRelease(std::uint64_t instance) const {
  if (!active_ || !IsCurrent(instance)) return std::nullopt;
  return CurrentReleaseInfo{releaseID_, version_};
}

std::chrono::steady_clock::time_point WorkerController::StartedAt(std::uint64_t instance) const {
  return IsCurrent(instance) ? startedAt_ : std::chrono::steady_clock::now();
}

std::string WorkerController::DiagnosticVersionOf(std::uint64_t instance, std::string_view fallback) const {
  if (!IsCurrent(instance)) return "unknown";
  return selectedVersion(root_, executable_, fallback).first;
}

}  // namespace vexil::hostsupervisor
