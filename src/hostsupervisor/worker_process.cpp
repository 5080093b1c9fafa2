#include "hostsupervisor/worker_process.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "base/json.hpp"
#include "base/timer.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostsupervisor/worker_output.hpp"
#include "platform/command_process.hpp"

namespace vexil::hostsupervisor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A process worker's state, shared by its owner and its task. Touched on the queue's executor only.
//
//   running:  ended = false; the task reads the output, then waits for the process
//   ended:    ended = true, endError set, `done` notified; Stop does nothing any more
struct ProcessState {
  ProcessState(asio::any_io_executor ex, std::unique_ptr<platform::CommandProcess> p)
      : process(std::move(p)), done(ex) {}

  std::unique_ptr<platform::CommandProcess> process;
  bool ended = false;
  Error endError;
  Notifier done;  // notified once `ended` is set
  // Ends the reading of the output (Stop's deadline).
  Context readStop;
  CancelFunc stopReading;
  // Kills the process when the worker's lifetime ends.
  Context::Registration lifetimeKill;
};

Error endErrorOf(const Result<int>& code) {
  if (!code) return code.error();
  if (*code == 0) return Error{};
  return ProcessExit{*code}.Err();
}

asio::awaitable<void> drain(std::shared_ptr<ProcessState> s) {
  std::vector<std::uint8_t> chunk(32 * 1024);
  for (;;) {
    Result<std::size_t> n = co_await s->process->ReadStdout(chunk);
    if (!n || *n == 0) co_return;
  }
}

asio::awaitable<void> runWorker(std::shared_ptr<ProcessState> s, Context ctx, std::uint64_t instance,
                                WorkerEvents events) {
  bool handing = true;
  WorkerOutputRead read = [s](std::span<std::uint8_t> buf) { return s->process->ReadStdout(buf); };
  WorkerMessageSink handOver = [ctx, instance, events, &handing](WorkerMessage m) -> asio::awaitable<bool> {
    if (ctx.Done()) {
      handing = false;
      co_return false;
    }
    WorkerEvent ev{instance, std::move(m), false, Error{}};
    auto sent = co_await (events.Send(std::move(ev)) || ctx.Wait());
    if (sent.index() == 0 && std::get<0>(sent)) co_return true;
    handing = false;
    co_return false;
  };
  if (!s->readStop.Done()) {
    co_await (ReadWorkerOutput(read, handOver) || s->readStop.Wait());
    // The supervisor stopped listening: the rest of the output is read and thrown away.
    if (!handing && !s->readStop.Done()) co_await (drain(s) || s->readStop.Wait());
  }
  Result<int> code = co_await s->process->Wait();
  s->ended = true;
  s->endError = endErrorOf(code);
  s->lifetimeKill.Reset();
  s->done.Notify();
  if (!ctx.Done()) {
    WorkerEvent ev{instance, WorkerMessage{}, true, s->endError};
    co_await (events.Send(std::move(ev)) || ctx.Wait());
  }
  s->stopReading();
}

class ProcessWorker final : public Worker {
 public:
  explicit ProcessWorker(std::shared_ptr<ProcessState> s) : s_(std::move(s)) {}

  asio::awaitable<Error> Stop(Context ctx) override {
    std::shared_ptr<ProcessState> s = s_;
    if (s->ended) co_return Error{};
    WorkerCommand stop{std::string(kStopCommand)};
    Result<std::string> line = json::Encode(stop);
    Error writeErr;
    if (!line) {
      writeErr = line.error();
    } else {
      line->push_back('\n');
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line->data()), line->size());
      writeErr = co_await RunWithContext(ctx, s->process->WriteStdin(bytes));
    }
    s->process->CloseStdin();
    while (!s->ended && !ctx.Done()) co_await (s->done.Wait() || ctx.Wait());
    if (!s->ended) {
      s->stopReading();
      s->process->Kill();
      while (!s->ended) co_await s->done.Wait();
      co_return ctx.Err();
    }
    if (AsProcessExit(s->endError)) co_return Join(s->endError, writeErr);
    co_return writeErr;
  }

 private:
  std::shared_ptr<ProcessState> s_;
};

}  // namespace

std::vector<std::string> WorkerArguments(const std::string& root, const std::string& version,
                                         const std::string& releaseID) {
  std::vector<std::string> args{"worker", "--root", root, "--worker-version", version};
  if (!releaseID.empty()) {
    args.push_back("--release-id");
    args.push_back(releaseID);
  }
  return args;
}

Result<std::shared_ptr<Worker>> StartProcessWorker(const WorkerStart& start) {
  platform::CommandOptions options;
  options.program = start.Executable;
  options.args = WorkerArguments(start.Root, start.Version, start.ReleaseID);
  options.pipeStdin = true;
  asio::any_io_executor ex = start.Events.Executor();
  auto process = platform::CommandProcess::Start(ex, options);
  if (!process) return Errorf("start Host worker: %w", process.error());
  auto s = std::make_shared<ProcessState>(ex, std::move(*process));
  std::tie(s->readStop, s->stopReading) = WithCancel(Context::Background());
  // The lifetime may end on any thread: the kill is posted to the worker's executor.
  std::weak_ptr<ProcessState> weak = s;
  s->lifetimeKill = start.Lifetime.OnDone([ex, weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock(); s && !s->ended) s->process->Kill();
    });
  });
  auto task = runWorker(s, start.Ctx, start.Instance, start.Events);
  if (start.Tasks != nullptr) {
    start.Tasks->Spawn(std::move(task));
  } else {
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
  return std::shared_ptr<Worker>(std::make_shared<ProcessWorker>(std::move(s)));
}

}  // namespace vexil::hostsupervisor
