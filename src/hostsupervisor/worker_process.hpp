#pragma once
// A worker as the supervisor runs it: "vexil-host worker --root R --worker-version V
// [--release-id I]" as a child process, its output lines turned into events on the supervisor's
// queue, and a stop that asks first and kills after a limit.
//
//   WorkerEvents events(ex, kWorkerEventCapacity);
//   auto worker = StartProcessWorker({.Ctx = tasks, .Lifetime = life, .Instance = 1,
//                                     .Executable = exe, .Root = root, .Version = "0.16.3",
//                                     .Events = events});
//   while (auto ev = co_await events.Receive()) ...    // {instance, message} ... {instance, done}
//   auto [limit, cancel] = WithTimeout(Context::Background(), ex, 30s);
//   Error err = co_await (*worker)->Stop(limit);       // {"supervisor_type":"stop"}, then kill
//
// Each worker has a task that reads its output (ReadWorkerOutput) and hands each message over
// tagged with the instance number, then waits for the process, records its end and hands over a
// last event with the done flag. Handing over stops once Ctx has ended (the supervisor is
// stopping); the output is then still read and thrown away, so that the worker never blocks on a
// full pipe. The process is killed when Lifetime ends. Everything runs on the queue's executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "hostsupervisor/worker_protocol.hpp"

namespace vexil::hostsupervisor {

// One element of the supervisor's queue: a message of a worker instance, or (Done) the end of its
// process with the process's end error (empty for exit status 0).
struct WorkerEvent {
  std::uint64_t Instance = 0;
  WorkerMessage Message;
  bool Done = false;
  Error EndError;
};

inline constexpr std::size_t kWorkerEventCapacity = 32;
using WorkerEvents = Channel<WorkerEvent>;

// What the supervisor keeps of a running worker.
class Worker {
 public:
  virtual ~Worker() = default;
  // Asks the worker to end and waits for it until ctx ends (then kills it); see ProcessWorker.
  virtual boost::asio::awaitable<Error> Stop(Context ctx) = 0;
};

struct WorkerStart {
  Context Ctx;       // the supervisor's tasks: events are handed over until it ends
  Context Lifetime;  // the process is killed when it ends
  std::uint64_t Instance = 0;
  std::string Executable;
  std::string Root;
  std::string ReleaseID;  // passed as --release-id when not empty
  std::string Version;
  WorkerEvents Events;
  // Counts the worker's task, so that its owner can wait for it; absent: the task is detached.
  TaskGroup* Tasks = nullptr;
};

using StartWorkerFunc = std::function<Result<std::shared_ptr<Worker>>(const WorkerStart&)>;

// The arguments after the executable: "worker", "--root", root, "--worker-version", version and,
// with a release id, "--release-id", id.
std::vector<std::string> WorkerArguments(const std::string& root, const std::string& version,
                                         const std::string& releaseID);

// Starts the executable as a worker. Failure: "start Host worker: %w".
//
// Stop: nothing when the process has ended. Otherwise writes {"supervisor_type":"stop"} and a line
// feed to its input and closes it, then waits for the process to end or for ctx: when ctx ends
// first, the output is no longer read, the process is killed and waited for, and ctx's error is
// returned. A process that ended by itself with a non-zero status gives that exit error (a
// ProcessExit) joined with any error of the write; otherwise the write's error (normally none).
Result<std::shared_ptr<Worker>> StartProcessWorker(const WorkerStart& start);

}  // namespace vexil::hostsupervisor
