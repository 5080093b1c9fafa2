#pragma once
// The command dispatcher for an ordinarily named vexil-host, and mode selection.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/emitter.hpp"
#include "app/host/worker.hpp"
#include "base/error.hpp"

namespace vexil::app {

// The value following the first occurrence of `flag` among `args`; empty when the flag is
// absent or last.
std::string flagValue(std::span<const std::string> args, std::string_view flag);

// Runs one command word (the first argument; "service" when there is none). Results are
// emitted on `out`; errors are returned, never printed here. "worker" runs with `worker`.
Error run(std::span<const std::string> args, lockedEmitter& out, const WorkerDeps& worker = DefaultWorkerDeps());

// The whole process: selects the way in from the executable name and returns the exit code.
// `executable` is the running executable's path, or its error.
int hostMain(const Result<std::string>& executable, std::span<const std::string> args,
             lockedEmitter& out, std::FILE* err, const WorkerDeps& worker = DefaultWorkerDeps());

}  // namespace vexil::app
