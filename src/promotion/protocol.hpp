#pragma once
// The promotion control protocol on the "vexil-control" subsystem: one JSON request per channel
// from the technician's tools, one JSON response (and a line feed) back.
//
//   request  {"version":1,"type":"rescue.enroll.commit","request_id":"r1",
//             "session_fingerprint":"SHA256:…","bridge_url":"https://…","enrollment_code":"…"}
//   response {"version":1,"type":"rescue.enroll.commit.result","request_id":"r1","ok":true,
//             "result":{"device_id":"…","tenant_id":"…","already_enrolled":false,"service_ready":true}}
//   refusal  {"version":1,"type":".result","request_id":"","ok":false,
//             "error_code":"invalid_request","message":"control request is invalid"}
//
// A request is at most kMaxRequestBytes and is read strictly: unknown or duplicate keys and a value
// of the wrong type refuse it. It is read up to the end of its JSON value, without waiting for the
// end of the stream; what follows it on the channel is ignored. The response echoes the type and
// request id as far as they were read before a refusal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace vexil::promotion {

inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxRequestBytes = 65536;

inline constexpr std::string_view kTypePreflight = "rescue.enroll.preflight";
inline constexpr std::string_view kTypeCommit = "rescue.enroll.commit";
inline constexpr std::string_view kResultSuffix = ".result";

// Error codes, and the fixed messages of the protocol's refusals.
inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view kCodeSessionMismatch = "session_mismatch";
inline constexpr std::string_view kCodeUnsupportedRequest = "unsupported_request";
inline constexpr std::string_view kCodePromotionFailed = "promotion_failed";

inline constexpr std::string_view kMessageInvalidRequest = "control request is invalid";
inline constexpr std::string_view kMessageUnsupportedProtocol = "control protocol version is not supported";
inline constexpr std::string_view kMessageSessionMismatch = "promotion is not bound to this Rescue session";
inline constexpr std::string_view kMessageBridgeURLRequired = "Bridge URL is required";
inline constexpr std::string_view kMessageUnsupportedRequest = "control request type is not supported";

struct Request {
  std::int64_t Version = 0;
  std::string Type;
  std::string RequestID;
  std::string SessionFingerprint;
  std::string BridgeURL;       // commit only
  std::string EnrollmentCode;  // commit only; a secret
};

// What a preflight found or a commit did.
struct Result {
  std::string DeviceID;
  std::string TenantID;
  bool AlreadyEnrolled = false;  // enrolled before this request
  bool ServiceReady = false;     // the commit installed or repaired the service
};

struct Response {
  std::int64_t Version = kProtocolVersion;
  std::string Type;
  std::string RequestID;
  bool OK = false;
  std::optional<promotion::Result> Result;  // success only
  std::string ErrorCode;                    // failure only
  std::string Message;                      // failure only
  bool Recoverable = false;                 // "promotion_failed" only
};

}  // namespace vexil::promotion

template <>
inline constexpr auto vexil::json::kFields<vexil::promotion::Request> = [] {
  using R = vexil::promotion::Request;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(Field("version", &R::Version), Field("type", &R::Type),
                             Field("request_id", &R::RequestID), Field("session_fingerprint", &R::SessionFingerprint),
                             Field("bridge_url", &R::BridgeURL, kOmitEmpty),
                             Field("enrollment_code", &R::EnrollmentCode, kOmitEmpty));
}();

template <>
inline constexpr auto vexil::json::kFields<vexil::promotion::Result> = [] {
  using R = vexil::promotion::Result;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(Field("device_id", &R::DeviceID, kOmitEmpty), Field("tenant_id", &R::TenantID, kOmitEmpty),
                             Field("already_enrolled", &R::AlreadyEnrolled),
                             Field("service_ready", &R::ServiceReady));
}();

template <>
inline constexpr auto vexil::json::kFields<vexil::promotion::Response> = [] {
  using R = vexil::promotion::Response;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(Field("version", &R::Version), Field("type", &R::Type),
                             Field("request_id", &R::RequestID), Field("ok", &R::OK),
                             Field("result", &R::Result, kOmitEmpty), Field("error_code", &R::ErrorCode, kOmitEmpty),
                             Field("message", &R::Message, kOmitEmpty),
                             Field("recoverable", &R::Recoverable, kOmitEmpty));
}();
