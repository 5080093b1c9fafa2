#include "app/host/worker.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/host/dispatch.hpp"
#include "app/host/service_commands.hpp"
#include "base/build_settings.hpp"
#include "base/host_version.hpp"
#include "hostservice/removal.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostsupervisor/worker_protocol.hpp"
#include "persistent/store.hpp"
#include "platform/data_protection.hpp"
#include "platform/protected_node.hpp"
#include "platform/std_streams.hpp"
#include "techhelper/message.hpp"

namespace vexil::app {

namespace {

namespace asio = boost::asio;
using hostsupervisor::WorkerMessage;

constexpr std::size_t kInputChunk = 4096;

WorkerMessage line(std::string_view kind) {
  WorkerMessage m;
  m.SupervisorType = kind;
  return m;
}

// The stop listener's thread. Finish joins it unless it is blocked in a read of the input (a pipe
// nobody closes: it is then left behind and ends, touching nothing but its own state, once the
// read returns or the process exits). A thread that is joined never outlives the worker, so that
// none runs while the process tears down its globals.
class StopListener {
 public:
  StopListener(const WorkerDeps& deps, CancelFunc cancel) : state_(std::make_shared<State>()) {
    WorkerInput guarded = [state = state_, input = deps.input](std::span<std::uint8_t> buf) -> Result<std::size_t> {
      {
        std::lock_guard lock(state->mu);
        if (state->finished) return std::size_t{0};
        state->inRead = true;
      }
      Result<std::size_t> n = input(buf);
      std::lock_guard lock(state->mu);
      state->inRead = false;
      if (state->finished) return std::size_t{0};
      return n;
    };
    thread_ = std::thread([guarded = std::move(guarded), cancel = std::move(cancel), ended = deps.stopListenerEnded] {
      listenForStop(guarded, cancel);
      if (ended) ended();
    });
  }
  StopListener(const StopListener&) = delete;
  StopListener& operator=(const StopListener&) = delete;
  ~StopListener() { Finish(); }

  void Finish() {
    if (!thread_.joinable()) return;
    bool blocked;
    {
      std::lock_guard lock(state_->mu);
      state_->finished = true;
      blocked = state_->inRead;
    }
    if (blocked) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex mu;
    bool finished = false;  // the worker has ended: read no more
    bool inRead = false;    // the thread is inside a read of the input
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Everything between the options and the final failure line.
Error workerBody(std::span<const std::string> args, lockedEmitter& out, const WorkerDeps& deps) {
  const std::string root = flagValue(args, "--root");
  const std::string version = flagValue(args, "--worker-version");
  const std::string releaseID = flagValue(args, "--release-id");
  if (root.empty() || version.empty()) return Errorf("worker root and version are required");
  if (version != build::HostVersion()) {
    return Errorf("%w: requested %q, embedded %q", hostsupervisor::ErrWorkerVersionMismatch, version,
                  build::HostVersion());
  }
  Result<std::shared_ptr<persistent::Store>> store = persistent::NewStoreWithGuards(
      root, platform::MachineProtector(), platform::SecureNode, platform::VerifyNode);
  if (!store) return store.error();

  auto [ctx, cancel] = WithCancel(Context::Background());
  StopListener listener(deps, cancel);

  jsonEvents events(&out);
  enrolledhost::Config cfg;
  cfg.Store = *store;
  cfg.Events = &events;
  cfg.ApplyUpdate = [&out](Context, const enrolledhost::UpdateNotice& notice) -> Error {
    WorkerMessage m = line(hostsupervisor::kUpdateNotice);
    m.Notice = notice;
    return out.emit(m);
  };
  cfg.HealthAcknowledged = [&out](std::string_view releaseID, std::string_view version) {
    WorkerMessage m = line(hostsupervisor::kHealthAck);
    m.ReleaseID = releaseID;
    m.Version = version;
    (void)out.emit(m);
  };
  cfg.HostVersion = version;
  cfg.ReleaseID = releaseID;
  cfg.MaintenancePublisher = build::kExpectedPublisher;
  if (auto ms = developmentMillis("VEXIL_DEV_MIGRATION_TIMEOUT_MS")) cfg.MigrationTimeout = *ms;

  asio::io_context io(1);
  Error result;
  asio::co_spawn(io, deps.run(ctx, std::move(cfg)), [&result](std::exception_ptr failed, Error err) {
    result = failed ? Errorf("enrolled worker loop ended unexpectedly") : std::move(err);
  });
  io.run();

  if (Is(result, enrolledhost::ErrDeviceRevoked)) {
    Error prepared = deps.prepareRevocation(root);
    (void)out.emit(line(hostsupervisor::kDeviceRevoked));
    result = prepared;
  }
  cancel();
  listener.Finish();
  return result;
}

}  // namespace

WorkerDeps DefaultWorkerDeps() {
  WorkerDeps deps;
  deps.run = enrolledhost::Run;
  deps.prepareRevocation = [](std::string_view root) { return hostservice::PrepareRevocationCleanup(std::string(root)); };
  deps.input = platform::ReadStdin;
  return deps;
}

void listenForStop(const WorkerInput& input, const CancelFunc& cancel) {
  techhelper::MessageReader values;
  std::vector<std::uint8_t> chunk(kInputChunk);
  for (;;) {
    for (;;) {
      Result<std::optional<std::string>> value = values.NextValue();
      if (!value) return;  // undecodable input or the end of the input
      if (!*value) break;  // more input needed
      hostsupervisor::WorkerCommand command;
      if (json::Decode(**value, command)) return;
      if (command.SupervisorType == hostsupervisor::kStopCommand) {
        cancel();
        return;
      }
    }
    Result<std::size_t> n = input(chunk);
    if (!n) return;
    if (*n == 0) {
      values.FeedEOF();
    } else {
      values.Feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n));
    }
  }
}

Error runWorker(std::span<const std::string> args, lockedEmitter& out, const WorkerDeps& deps) {
  Error result = workerBody(args, out, deps);
  if (result && !Is(result, enrolledhost::ErrDeviceRevoked)) {
    WorkerMessage failure = line(hostsupervisor::kWorkerFailure);
    failure.Version = build::HostVersion();
    failure.Failure = hostsupervisor::FailureFor(result);
    (void)out.emit(failure);
  }
  return result;
}

}  // namespace vexil::app
