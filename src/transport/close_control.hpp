#pragma once
// The two-phase close of a Rescue session from inside an SSH connection:
//
//   vexil-rescue-close prepare          -> {"status":"prepared","stage":"prepared","nonce":"..",...}
//   vexil-rescue-close commit <nonce>   -> {"status":"committed",...}; the Host cleans up and stops
//   vexil-rescue-close status           -> {"status":"ok","stage":"..."}
//
// Every stage change is persisted through a hook before it takes effect. Exit codes: 0 success,
// 2 unknown subcommand or missing nonce, 3 commit without preparation, 4 nonce mismatch,
// 5 preparation expired, 6 no nonce available, 7 persisting or the clean-up failed.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "transport/options.hpp"

namespace vexil::transport {

inline constexpr std::string_view kCloseCommand = "vexil-rescue-close";

inline constexpr std::string_view kStageOpen = "open";
inline constexpr std::string_view kStagePrepared = "prepared";
inline constexpr std::string_view kStageCommitted = "committed";

// The reply document; empty members are left out.
struct CloseResponse {
  std::string status;
  std::string stage;
  std::string nonce;
  std::string prepare_expires_at;
  std::string message;
  std::string error;
};

// The reply as one JSON line.
std::string EncodeCloseResponse(const CloseResponse& response);

// 16 random bytes as 32 lowercase hexadecimal digits.
Result<std::string> randomNonce();

struct CloseControllerOptions {
  std::chrono::nanoseconds ttl{0};  // zero or less: 10 minutes
  std::function<Time()> now;        // absent: the current time
  std::function<Result<std::string>()> newNonce;  // absent: randomNonce
  // Runs the Host-side clean-up on commit; may be absent.
  std::function<Error(const ConnectionContext& cc, std::string_view reason)> cleanup;
  // Records a stage change durably; may be absent.
  std::function<Error(std::string_view stage)> persist;
};

struct CloseOutcome {
  std::string reply;  // the reply bytes, a JSON line
  int exitCode = 0;
  bool committed = false;  // the Host must now shut down
};

class CloseController {
 public:
  explicit CloseController(CloseControllerOptions options = {});

  std::string Stage() const;
  // Handles one "vexil-rescue-close ..." command line.
  CloseOutcome Handle(const ConnectionContext& cc, std::string_view commandLine);

 private:
  CloseOutcome prepare();
  CloseOutcome commit(const ConnectionContext& cc, std::string_view nonce);
  CloseOutcome status();
  CloseResponse prepared() const;
  bool expired() const;
  std::string expiresAt() const;

  mutable std::mutex mu_;
  std::string stage_{kStageOpen};
  std::string nonce_;
  Time preparedAt_;
  std::chrono::nanoseconds ttl_;
  std::function<Time()> now_;
  std::function<Result<std::string>()> newNonce_;
  std::function<Error(const ConnectionContext&, std::string_view)> cleanup_;
  std::function<Error(std::string_view)> persist_;
  Error cleanupErr_;
};

}  // namespace vexil::transport

template <>
inline constexpr auto vexil::json::kFields<vexil::transport::CloseResponse> = vexil::json::Fields(
    vexil::json::Field("status", &vexil::transport::CloseResponse::status),
    vexil::json::Field("stage", &vexil::transport::CloseResponse::stage),
    vexil::json::Field("nonce", &vexil::transport::CloseResponse::nonce, vexil::json::kOmitEmpty),
    vexil::json::Field("prepare_expires_at", &vexil::transport::CloseResponse::prepare_expires_at,
                       vexil::json::kOmitEmpty),
    vexil::json::Field("message", &vexil::transport::CloseResponse::message, vexil::json::kOmitEmpty),
    vexil::json::Field("error", &vexil::transport::CloseResponse::error, vexil::json::kOmitEmpty));
