#include "hostsupervisor/worker_output.hpp"

#include <string>
#include <vector>

#include "hostsupervisor/failure.hpp"
#include "platform/command_process.hpp"

namespace vexil::hostsupervisor {

namespace {

// A line without supervisor_type may still be the command line's result line.
struct ResultLine {
  std::optional<bool> ok;
};

constexpr std::size_t kReadChunk = 32 * 1024;

}  // namespace
}  // namespace vexil::hostsupervisor

template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::ResultLine> =
    vexil::json::Fields(vexil::json::Field("ok", &vexil::hostsupervisor::ResultLine::ok));

namespace vexil::hostsupervisor {

std::optional<WorkerMessage> WorkerOutputFilter::Line(std::string_view line) {
  WorkerMessage m;
  if (json::Decode(line, m)) return std::nullopt;
  if (m.SupervisorType.empty()) {
    ResultLine result;
    if (json::Decode(line, result) || !result.ok || *result.ok || failureSeen_) return std::nullopt;
    m = WorkerMessage{};
    m.SupervisorType = kWorkerFailure;
    m.Failure = FailureMetadata{std::string(kDefaultStage), "worker_failed", std::nullopt};
  }
  if (m.SupervisorType != kWorkerFailure) return m;
  WorkerMessage failure;
  failure.SupervisorType = kWorkerFailure;
  failure.Version = DiagnosticVersion(m.Version);
  failure.Failure = m.Failure ? safeFailure(m.Failure->Stage, m.Failure->Code, m.Failure->ExitCode)
                              : safeFailure(kDefaultStage, kDefaultCode, std::nullopt);
  failureSeen_ = true;
  return failure;
}

WorkerMessage OutputReadFailure() {
  WorkerMessage m;
  m.SupervisorType = kWorkerFailure;
  m.Failure = FailureMetadata{"worker_output", "output_read_failed", std::nullopt};
  return m;
}

boost::asio::awaitable<void> ReadWorkerOutput(WorkerOutputRead read, WorkerMessageSink handOver) {
  WorkerOutputFilter filter;
  std::string line;
  line.reserve(kInitialWorkerLineBuffer);
  std::vector<std::uint8_t> chunk(kReadChunk);
  bool failed = false;
  for (;;) {
    Result<std::size_t> n = co_await read(chunk);
    if (!n && Is(n.error(), platform::ErrPipeEnded)) n = std::size_t{0};
    if (!n) {
      failed = true;
      break;
    }
    bool atEnd = *n == 0;
    std::string_view piece(reinterpret_cast<const char*>(chunk.data()), *n);
    // A final line without a line feed counts as a line.
    if (atEnd && !line.empty()) piece = "\n";
    while (!piece.empty()) {
      std::size_t feed = piece.find('\n');
      std::size_t take = feed == std::string_view::npos ? piece.size() : feed;
      // The line, its line feed included, must fit in kMaxWorkerLine bytes.
      if (line.size() + take >= kMaxWorkerLine) {
        failed = true;
        break;
      }
      line.append(piece.substr(0, take));
      if (feed == std::string_view::npos) break;
      piece.remove_prefix(feed + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::optional<WorkerMessage> m = filter.Line(line);
      line.clear();
      if (m && !co_await handOver(std::move(*m))) co_return;
    }
    if (failed || atEnd) break;
  }
  if (!failed) co_return;
  (void)co_await handOver(OutputReadFailure());
  // Drain what the worker still writes, so that it never blocks on a full pipe.
  for (;;) {
    Result<std::size_t> n = co_await read(chunk);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace vexil::hostsupervisor
