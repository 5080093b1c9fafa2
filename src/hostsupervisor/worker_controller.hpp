#pragma once
// The supervisor's one active worker: which instance it is, what it runs, and its replacement.
//
//   WorkerController workers(root, events, start, {.Ctx = tasks, .Lifetime = life});
//   Error err = co_await workers.Restart(ctx, exe, releaseID, "0.17.0");  // stops the old first
//   workers.IsCurrent(ev.Instance);      // events of replaced instances are ignored
//   auto release = workers.CurrentRelease(ev.Instance);   // an update candidate's identity
//   co_await workers.Stop();             // stop command, then kill after the stop limit
//
// Instance numbers start at 1 and grow with every start; 0 means no worker. Restart and Stop
// take turns (one at a time); the queries never wait. Single event-loop thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "hostsupervisor/worker_process.hpp"

namespace vexil::hostsupervisor {

inline constexpr std::chrono::seconds kWorkerStopLimit{30};

struct WorkerControllerOptions {
  Context Ctx;       // handed to every worker (WorkerStart::Ctx)
  Context Lifetime;  // handed to every worker (WorkerStart::Lifetime)
  TaskGroup* Tasks = nullptr;  // counts the workers' tasks
  // How long a stop may take before the worker is killed; zero means kWorkerStopLimit.
  std::chrono::steady_clock::duration StopLimit{};
};

struct CurrentReleaseInfo {
  std::string ReleaseID;
  std::string Version;
};

class WorkerController {
 public:
  WorkerController(std::string root, WorkerEvents events, StartWorkerFunc start, WorkerControllerOptions options);
  WorkerController(const WorkerController&) = delete;
  WorkerController& operator=(const WorkerController&) = delete;

  // Stops the active worker (bounded by the stop limit, not by ctx): an error other than a
  // cancellation fails with "stop previous Host worker: %w" and keeps it registered. Then starts
  // the next instance; a start failure leaves no worker active. ctx bounds only the wait for the
  // controller's turn.
  boost::asio::awaitable<Error> Restart(Context ctx, std::string executable, std::string releaseID,
                                        std::string version);
  // Stops the active worker (bounded by the stop limit), ignores the result and forgets it.
  boost::asio::awaitable<void> Stop();

  bool IsCurrent(std::uint64_t instance) const;
  // The active worker's release id and version, for the active instance only.
  std::optional<CurrentReleaseInfo> CurrentRelease(std::uint64_t instance) const;
  // When the active instance started; now for any other.
  std::chrono::steady_clock::time_point StartedAt(std::uint64_t instance) const;
  // selectedVersion (root, active executable, fallback) for the active instance, else "unknown".
  std::string DiagnosticVersionOf(std::uint64_t instance, std::string_view fallback) const;

 private:
  boost::asio::awaitable<Error> stopActive();

  std::string root_;
  WorkerEvents events_;
  StartWorkerFunc start_;
  WorkerControllerOptions options_;
  Channel<std::monostate> turn_;  // holds one token while Restart or Stop runs
  std::uint64_t counter_ = 0;
  std::shared_ptr<Worker> active_;
  std::uint64_t instance_ = 0;
  std::string releaseID_;
  std::string version_;
  std::string executable_;
  std::chrono::steady_clock::time_point startedAt_{};
};

}  // namespace vexil::hostsupervisor
