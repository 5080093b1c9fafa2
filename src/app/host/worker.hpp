#pragma once
// "worker": the enrolled worker process that the service's supervisor starts.
//
//   vexil-host worker --root <root> --worker-version <version> [--release-id <id>]
//
//   Error err = runWorker(args, out, WorkerDeps{});   // the production loop and standard input
//
// Output (through `out`, one JSON object per line): the worker loop's progress events
// {"fields","message","stage"}, "update_notice" and "health_ack" lines for the supervisor,
// "device_revoked" after a revocation, and "worker_failure" with the failure category when the
// worker fails (the command line then adds {"error":"Host worker failed","ok":false}).
// Input: {"supervisor_type":"stop"} ends the worker (nil result, no line); other values are
// skipped; undecodable input or the end of the input only ends the listening, never the worker.
//
// The stop listener reads the input on a thread of its own. runWorker joins it before it
// returns, except when it is blocked in a read (a pipe nobody closes): that thread is left
// behind, holds only copies of the input and cancel functions, and reads no more.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/host/emitter.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "enrolledhost/worker_loop.hpp"

namespace vexil::app {

// Reads at least one byte, blocking; 0 at the end of the input.
using WorkerInput = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// What the worker entry composes; tests replace the loop, the input and the revocation step.
struct WorkerDeps {
  // The enrolled worker loop.
  enrolledhost::RunFunc run;
  // After a revocation: prepares the removal of the Host under `root`. Its result becomes the
  // worker's result.
  std::function<Error(std::string_view root)> prepareRevocation;
  // Standard input.
  WorkerInput input;
  // Called on the listener's thread when the stop listener has ended (after any cancel).
  std::function<void()> stopListenerEnded;
};

// The production composition: enrolledhost::Run, standard input, and the removal of the whole
// installation after a revocation (the service retired, the Host root handed to a cleanup helper
// that waits for this worker and its supervisor to end).
WorkerDeps DefaultWorkerDeps();

Error runWorker(std::span<const std::string> args, lockedEmitter& out, const WorkerDeps& deps);

// Reads values from `input` until a stop command (then calls cancel), undecodable input or the
// end of the input.
void listenForStop(const WorkerInput& input, const CancelFunc& cancel);

}  // namespace vexil::app
