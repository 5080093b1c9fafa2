#pragma once
// The line protocol between a worker process and its supervisor: one JSON object per line.
//
//   worker → supervisor (standard output):  WorkerMessage, e.g.
//     {"supervisor_type":"worker_failure","version":"0.16.3","failure":{"stage":"worker","code":"version_mismatch"}}
//   supervisor → worker (standard input):   WorkerCommand {"supervisor_type":"stop"}
//
// The worker also writes progress-event lines {"fields","message","stage"} and, when it fails,
// the command-line result line {"error":"Host worker failed","ok":false}; the supervisor's reader
// (worker_output.hpp) ignores the first and turns the second into a failure when no failure line
// came before it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "enrolledhost/worker_loop.hpp"

namespace vexil::hostsupervisor {

// Kinds of worker lines (supervisor_type).
inline constexpr std::string_view kUpdateNotice = "update_notice";
inline constexpr std::string_view kHealthAck = "health_ack";
inline constexpr std::string_view kDeviceRevoked = "device_revoked";
inline constexpr std::string_view kWorkerFailure = "worker_failure";
// The one command.
inline constexpr std::string_view kStopCommand = "stop";

// The worker's refusal of a --worker-version other than the version built into it.
inline const Error ErrWorkerVersionMismatch = NewSentinel("worker package version does not match embedded version");

// A failure category: a fixed vocabulary of stages and codes (failure.hpp), never free text.
struct FailureMetadata {
  std::string Stage;
  std::string Code;
  std::optional<std::int64_t> ExitCode;  // omitted when absent

  friend bool operator==(const FailureMetadata&, const FailureMetadata&) = default;
};

struct WorkerMessage {
  std::string SupervisorType;                      // always written
  std::optional<enrolledhost::UpdateNotice> Notice;  // "update_notice"
  std::string ReleaseID;                           // "health_ack"; omitted when empty
  std::string Version;                             // omitted when empty
  std::string Reason;                              // omitted when empty; never written by the worker
  std::optional<FailureMetadata> Failure;          // "worker_failure"
};

struct WorkerCommand {
  std::string SupervisorType;
};

}  // namespace vexil::hostsupervisor

template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::FailureMetadata> = [] {
  using R = vexil::hostsupervisor::FailureMetadata;
  return Fields(Field("stage", &R::Stage), Field("code", &R::Code), Field("exit_code", &R::ExitCode, kOmitEmpty));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::WorkerMessage> = [] {
  using R = vexil::hostsupervisor::WorkerMessage;
  return Fields(Field("supervisor_type", &R::SupervisorType), Field("notice", &R::Notice, kOmitEmpty),
                Field("release_id", &R::ReleaseID, kOmitEmpty), Field("version", &R::Version, kOmitEmpty),
                Field("reason", &R::Reason, kOmitEmpty), Field("failure", &R::Failure, kOmitEmpty));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::WorkerCommand> =
    vexil::json::Fields(vexil::json::Field("supervisor_type", &vexil::hostsupervisor::WorkerCommand::SupervisorType));
