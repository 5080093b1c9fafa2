#pragma once
// The supervisor's reading side of a worker's standard output.
//
//   co_await ReadWorkerOutput(
//       [&](std::span<std::uint8_t> buf) { return proc->ReadStdout(buf); },   // ErrPipeEnded at the end
//       [&](WorkerMessage m) -> awaitable<bool> { co_return co_await queue.Send({instance, m}); });
//
// Lines of up to kMaxWorkerLine bytes (the line feed included) are read through a buffer that
// starts at kInitialWorkerLineBuffer. Each line passes WorkerOutputFilter; what it lets through
// is handed over in order. A handover that answers false (the supervisor is stopping) ends the
// reading. A read that fails, or a line that is too long, hands over one "worker_failure" with
// stage "worker_output" and code "output_read_failed"; the rest of the output is then read and
// thrown away, so that the worker never blocks on a full pipe.
//
// Runs on the caller's event loop; the read and handover functions are awaited one at a time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "hostsupervisor/worker_protocol.hpp"

namespace vexil::hostsupervisor {

inline constexpr std::size_t kInitialWorkerLineBuffer = 64 * 1024;
inline constexpr std::size_t kMaxWorkerLine = 1024 * 1024;

// Decides, line by line, what of a worker's output reaches the supervisor. One per worker.
//   - lines that do not decode, and objects without supervisor_type (progress events), are skipped;
//   - {"ok":false,...} stands for a "worker_failure" (stage "worker", code "worker_failed") unless
//     a failure line came before it from this worker;
//   - a "worker_failure" keeps only its sanitised failure (safeFailure) and its version in
//     diagnostic form (DiagnosticVersion);
//   - every other kind passes unchanged.
class WorkerOutputFilter {
 public:
  std::optional<WorkerMessage> Line(std::string_view line);

 private:
  bool failureSeen_ = false;
};

// Reads at least one byte; 0 or ErrPipeEnded at the end of the output.
using WorkerOutputRead = std::function<boost::asio::awaitable<Result<std::size_t>>(std::span<std::uint8_t>)>;
// Takes one message; false when the supervisor is stopping.
using WorkerMessageSink = std::function<boost::asio::awaitable<bool>(WorkerMessage)>;

boost::asio::awaitable<void> ReadWorkerOutput(WorkerOutputRead read, WorkerMessageSink handOver);

// The message that reports output that could not be read.
WorkerMessage OutputReadFailure();

}  // namespace vexil::hostsupervisor
