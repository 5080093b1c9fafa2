#include "hostsupervisor/supervisor.hpp"

#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "base/timer.hpp"
#include "hostsupervisor/diagnostics.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostupdate/apply_error.hpp"
#include "platform/file_io.hpp"

namespace vexil::hostsupervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The outcome of one update attempt (attempts count from 1).
struct UpdateResult {
  enrolledhost::UpdateNotice Notice;
  Error Err;
  int Attempt = 1;
  Clock::time_point Start;
};

// Helper tasks that must all end before the supervisor returns. Nothing is launched once the
// group is closing.
class SupervisorTasks {
 public:
  SupervisorTasks(asio::any_io_executor ex, const Context& parent) : group_(std::move(ex), parent) {}

  const Context& Ctx() const { return group_.Ctx(); }
  void launch(asio::awaitable<void> task) {
    if (!closing_) group_.Spawn(std::move(task));
  }
  asio::awaitable<void> close() {
    closing_ = true;
    group_.Cancel();
    (void)co_await group_.Wait();
  }

 private:
  TaskGroup group_;
  bool closing_ = false;
};

// Gives a one-slot channel's token back when the holder leaves, on every path.
class SlotHeld {
 public:
  explicit SlotHeld(const Channel<std::monostate>& slot) : slot_(slot) {}
  ~SlotHeld() { (void)slot_.TryReceive(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;

 private:
  const Channel<std::monostate>& slot_;
};

class Supervisor {
 public:
  Supervisor(asio::any_io_executor ex, Context ctx, Config cfg)
      : ex_(ex),
        ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        events_(ex, kWorkerEventCapacity),
        fatal_(ex, 1),
        updates_(ex, 1),
        updateTurn_(ex, 1),
        workerTasks_(ex) {
    if (!cfg_.Verifier) cfg_.Verifier = std::make_shared<platform::AuthenticodeVerifier>();
    if (!cfg_.StartWorker) cfg_.StartWorker = StartProcessWorker;
    if (!cfg_.ApplyUpdate) cfg_.ApplyUpdate = ApplyWithManager;
    // Worker processes are tied to a lifetime of their own rather than to ctx: when ctx ends, the
    // stop command must reach the worker before anything kills it. The lifetime ends after that
    // stop, so nothing outlives run().
    std::tie(lifetime_, endLifetime_) = WithCancel(Context::Background());
  }

  asio::awaitable<Error> run() {
    // An incomplete configuration writes nothing.
    if (cfg_.Root.empty() || cfg_.InitialExecutable.empty() || cfg_.InitialVersion.empty() ||
        cfg_.ExpectedPublisher.empty()) {
      co_return Errorf("Host supervisor configuration is incomplete");
    }
    journal_ = std::make_unique<DiagnosticJournal>(cfg_.Root, cfg_.InitialVersion);
    const Clock::time_point started = Clock::now();
    (void)journal_->record("supervisor", cfg_.InitialVersion, Error{}, 0, started);

    tasks_ = std::make_unique<SupervisorTasks>(ex_, ctx_);
    workers_ = std::make_unique<WorkerController>(
        cfg_.Root, events_, cfg_.StartWorker,
        WorkerControllerOptions{tasks_->Ctx(), lifetime_, &workerTasks_, cfg_.WorkerStopLimit});

    Error err = co_await supervise();

    // Updates and timers end first, then the worker is asked to stop (and killed after the limit).
    co_await tasks_->close();
    co_await workers_->Stop();
    endLifetime_();
    (void)co_await workerTasks_.Wait();
    pool_.join();
    if (err) (void)journal_->record("supervisor", cfg_.InitialVersion, err, 0, started);
    co_return err;
  }

 private:
  asio::awaitable<Error> supervise() {
    launchObserver();

    store_.Root = cfg_.Root;
    store_.BinaryRoot = cfg_.Root;
    const Clock::time_point activation = Clock::now();
    Error initErr = store_.InitializeCurrent(cfg_.InitialExecutable);
    Result<std::string> current = initErr ? Result<std::string>(initErr) : store_.RecoverCurrent();
    if (!current) {
      (void)journal_->record("activation", cfg_.InitialVersion, current.error(), 0, activation);
      co_return current.error();
    }
    const std::string executable = current->empty() ? cfg_.InitialExecutable : *current;
    currentVersion_ = versionForPath(executable, cfg_.InitialExecutable, cfg_.InitialVersion);

    if (Error err = co_await startWorker(ctx_, executable, "", currentVersion_)) co_return err;

    for (;;) {
      // Readiness first, taking afterwards: a race of Receive()s could lose an item.
      co_await (ctx_.Wait() || fatal_.Ready() || updates_.Ready() || events_.Ready());
      if (ctx_.Done()) co_return Error{};
      if (std::optional<Error> fatal = fatal_.TryReceive()) co_return *fatal;
      if (std::optional<UpdateResult> result = updates_.TryReceive()) onUpdateResult(std::move(*result));
      if (std::optional<WorkerEvent> event = events_.TryReceive()) {
        std::optional<Error> end = co_await onWorkerEvent(std::move(*event));
        if (end) co_return *end;
      }
    }
  }

  void launchObserver() {
    MaintenanceObserver observe = cfg_.ObserveMaintenance;
    Context ctx = tasks_->Ctx();
    Channel<Error> fatal = fatal_;
    std::string root = cfg_.Root;
    tasks_->launch([](MaintenanceObserver observe, Context ctx, Channel<Error> fatal,
                      std::string root) -> asio::awaitable<void> {
      Error err;
      if (observe) {
        err = co_await observe(ctx, root);
      } else {
        co_await ctx.Wait();
      }
      (void)fatal.TrySend(err);
    }(std::move(observe), std::move(ctx), std::move(fatal), std::move(root)));
  }

  // A value to end the supervisor with, or nothing to go on.
  asio::awaitable<std::optional<Error>> onWorkerEvent(WorkerEvent ev) {
    if (!ev.Done) {
      const WorkerMessage& m = ev.Message;
      if (m.SupervisorType == kUpdateNotice && m.Notice) {
        launchUpdate(*m.Notice, 1);
      } else if (m.SupervisorType == kDeviceRevoked) {
        co_return enrolledhost::ErrDeviceRevoked;
      } else if (m.SupervisorType == kWorkerFailure && m.Failure && workers_->IsCurrent(ev.Instance)) {
        std::string version = m.Version == "unknown" || m.Version.empty()
                                  ? workers_->DiagnosticVersionOf(ev.Instance, cfg_.InitialVersion)
                                  : m.Version;
        (void)journal_->workerFailure(version, m.Failure->Stage, m.Failure->Code, m.Failure->ExitCode,
                                      workers_->StartedAt(ev.Instance));
      } else if (m.SupervisorType == kHealthAck && workers_->IsCurrent(ev.Instance)) {
        const Clock::time_point at = Clock::now();
        health_->Acknowledge(m.ReleaseID, m.Version);
        if (Error err = writeHealth(cfg_.Root, m.Version)) {
          (void)journal_->record("health_marker", m.Version, err, 0, at);
        }
      }
      co_return std::nullopt;
    }
    if (!workers_->IsCurrent(ev.Instance)) co_return std::nullopt;
    if (ctx_.Done()) co_return Error{};
    std::string code = "unexpected_exit";
    std::optional<std::int64_t> exitCode = 0;
    if (ev.EndError) {
      FailureMetadata failure = FailureFor(ev.EndError);
      code = failure.Code;
      exitCode = failure.ExitCode;
    }
    (void)journal_->workerFailure(workers_->DiagnosticVersionOf(ev.Instance, cfg_.InitialVersion), "worker_exit", code,
                                  exitCode, workers_->StartedAt(ev.Instance));
    if (handleCandidateExit(*workers_, *health_, ev)) co_return std::nullopt;
    if (ev.EndError) co_return Errorf("active Host worker exited: %w", ev.EndError);
    co_return Errorf("active Host worker exited unexpectedly");
  }

  void onUpdateResult(UpdateResult r) {
    (void)journal_->record("update", r.Notice.Version, r.Err, r.Attempt, r.Start);
    auto [delay, retry] = updateRetryDelay(r.Err, r.Attempt, cfg_.UpdateRetryDelays);
    if (cfg_.Log) {
      const std::string attempt = "update to " + r.Notice.Version + " (attempt " + std::to_string(r.Attempt) + ")";
      cfg_.Log(r.Err ? attempt + " failed" + (retry ? ", tried again later: " : ": ") + r.Err.Message()
                     : attempt + " committed");
    }
    if (!retry) return;
    tasks_->launch([](Supervisor* self, Context ctx, Clock::duration delay, enrolledhost::UpdateNotice notice,
                      int attempt) -> asio::awaitable<void> {
      co_await (SleepFor(delay) || ctx.Wait());
      if (ctx.Done()) co_return;
      self->launchUpdate(notice, attempt);
    }(this, tasks_->Ctx(), delay, r.Notice, r.Attempt + 1));
  }

  void launchUpdate(const enrolledhost::UpdateNotice& notice, int attempt) {
    tasks_->launch(update(tasks_->Ctx(), notice, attempt));
  }

  asio::awaitable<void> update(Context ctx, enrolledhost::UpdateNotice notice, int attempt) {
    // One update at a time.
    auto took = co_await (updateTurn_.Send(std::monostate{}) || ctx.Wait());
    if (took.index() != 0 || !std::get<0>(took)) co_return;
    SlotHeld held(updateTurn_);
    UpdateResult result{notice, Error{}, attempt, Clock::now()};
    result.Err = co_await attemptUpdate(ctx, notice);
    if (ctx.Done()) co_return;
    co_await (updates_.Send(std::move(result)) || ctx.Wait());
  }

  asio::awaitable<Error> attemptUpdate(Context ctx, const enrolledhost::UpdateNotice& notice) {
    if (cfg_.MaintenancePending) {
      Result<bool> pending = cfg_.MaintenancePending(cfg_.Root);
      if (!pending) co_return pending.error();
      if (*pending) co_return ErrMaintenancePending;
    }
    const std::string currentVersion = currentVersion_;
    UpdateRequest request;
    request.Notice = notice;
    request.Platform = std::string(build::kPlatform);
    request.CurrentVersion = currentVersion;
    request.ExpectedPublisher = cfg_.ExpectedPublisher;
    request.DownloadRoot = platform::JoinPath({cfg_.Root, "staging"});
    request.HealthTimeout = cfg_.HealthTimeout;
    request.Health = health_;
    request.Store = &store_;
    request.Verifier = cfg_.Verifier;
    request.Restart = [this, ctx, notice, currentVersion](std::string executable) -> asio::awaitable<Error> {
      std::string version = versionForPath(executable, cfg_.InitialExecutable, currentVersion);
      std::string releaseID = version == notice.Version ? notice.ReleaseID : std::string();
      co_return co_await startWorker(ctx, executable, releaseID, version);
    };
    Error err = co_await cfg_.ApplyUpdate(ctx, std::move(request));
    if (!err) currentVersion_ = notice.Version;
    co_return err;
  }

  asio::awaitable<Error> startWorker(Context ctx, std::string executable, std::string releaseID,
                                     std::string version) {
    const Clock::time_point start = Clock::now();
    const std::string journalVersion = selectedVersion(cfg_.Root, executable, cfg_.InitialVersion).first;
    Error err;
    Result<std::string> signer = co_await verify(executable);
    if (!signer) {
      err = Errorf("verify selected Host worker: %w", signer.error());
    } else if (*signer != cfg_.ExpectedPublisher) {
      err = Errorf("selected Host worker publisher %q is not expected publisher %q", *signer, cfg_.ExpectedPublisher);
    } else {
      err = co_await workers_->Restart(ctx, executable, releaseID, version);
    }
    (void)journal_->record("worker_start", journalVersion, err, 0, start);
    co_return err;
  }

  // The publisher check blocks: it runs on the pool and the answer comes back here.
  asio::awaitable<Result<std::string>> verify(std::string path) {
    std::optional<Result<std::string>> signer;
    std::shared_ptr<platform::SignatureVerifier> verifier = cfg_.Verifier;
    // Named first: a closure built inside the co_await expression is destroyed twice (g++ 12).
    auto check = [&signer, verifier, path]() -> asio::awaitable<void> {
      signer.emplace(verifier->Verify(path));
      co_return;
    };
    co_await asio::co_spawn(pool_, std::move(check), asio::use_awaitable);
    co_return std::move(*signer);
  }

  asio::any_io_executor ex_;
  Context ctx_;
  Config cfg_;
  WorkerEvents events_;
  Channel<Error> fatal_;
  Channel<UpdateResult> updates_;
  Channel<std::monostate> updateTurn_;
  TaskGroup workerTasks_;
  Context lifetime_;
  CancelFunc endLifetime_;
  asio::thread_pool pool_{1};
  std::unique_ptr<DiagnosticJournal> journal_;
  hostupdate::ReleaseStore store_;
  std::shared_ptr<hostupdate::HealthTracker> health_ = hostupdate::NewHealthTracker();
  std::unique_ptr<SupervisorTasks> tasks_;
  std::unique_ptr<WorkerController> workers_;
  std::string currentVersion_;
};

}  // namespace

asio::awaitable<Error> Run(Context ctx, Config cfg) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto supervisor = std::make_unique<Supervisor>(ex, std::move(ctx), std::move(cfg));
  co_return co_await supervisor->run();
}

std::string versionForPath(const std::string& path, const std::string& initialExecutable, std::string_view fallback) {
  Result<std::string> absolute = platform::AbsPath(path);
  Result<std::string> initial = platform::AbsPath(initialExecutable);
  if (absolute && initial && platform::SamePathText(*absolute, *initial)) return std::string(fallback);
  const std::string dir = platform::BaseName(platform::JoinPath({absolute ? *absolute : path, ".."}));
  if (parseVersion(dir)) return dir;
  return std::string(fallback);
}

std::pair<Clock::duration, bool> updateRetryDelay(const Error& err, int attempt, const RetryDelays& delays) {
  if (!hostupdate::IsRetryable(err) || attempt < 1 || attempt > static_cast<int>(delays.size())) {
    return {Clock::duration::zero(), false};
  }
  return {delays[static_cast<std::size_t>(attempt - 1)], true};
}

bool handleCandidateExit(const WorkerController& workers, hostupdate::HealthTracker& health, const WorkerEvent& event) {
  std::optional<CurrentReleaseInfo> release = workers.CurrentRelease(event.Instance);
  if (!release) return true;
  if (release->ReleaseID.empty()) return false;
  Error err = event.EndError ? event.EndError : Errorf("candidate Host worker exited unexpectedly");
  return health.FailPending(release->ReleaseID, release->Version, err);
}

}  // namespace vexil::hostsupervisor
