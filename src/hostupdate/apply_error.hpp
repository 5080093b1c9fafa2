#pragma once
// The error every failed update returns: the phase it failed in and whether trying the same
// notice again later may succeed.
//
//   return ApplyError{.Retryable = true, .Stage = "update_download", .Err = cause}.AsError();
//   if (IsRetryable(err)) ...                         // the supervisor's retry policy
//   if (auto failure = AsApplyError(err)) failure->Stage ...   // diagnostics read the phase
//
// As an Error its text is the cause's text and it wraps the cause, so Is sees through it.
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace vexil::hostupdate {

namespace detail {
inline const Error kApplyErrorMarker = NewSentinel("update error");
inline const Error kRetryableMark = NewSentinel("retryable");
inline const Error kFinalMark = NewSentinel("final");
}  // namespace detail

struct ApplyError {
  bool Retryable = false;
  std::string Stage;  // the phase: "update_policy", "update_download", ...
  Error Err;          // the cause

  Error AsError() const {
    Error cause = Err ? Err : Error::New(Stage);
    return Error::Wrap(cause.Message(), {detail::kApplyErrorMarker,
                                         Retryable ? detail::kRetryableMark : detail::kFinalMark,
                                         Error::New(Stage), cause});
  }
};

// The first ApplyError in err's chain (the outermost, then depth first through wrapped and joined
// causes), if there is one.
inline std::optional<ApplyError> AsApplyError(const Error& err) {
  if (!err) return std::nullopt;
  const auto& causes = err.Causes();
  if (causes.size() == 4 && SameError(causes[0], detail::kApplyErrorMarker)) {
    return ApplyError{SameError(causes[1], detail::kRetryableMark), causes[2].Message(), causes[3]};
  }
  for (const Error& cause : causes) {
    if (auto found = AsApplyError(cause)) return found;
  }
  return std::nullopt;
}

// True when the first ApplyError in err's chain is marked retryable.
inline bool IsRetryable(const Error& err) {
  std::optional<ApplyError> failure = AsApplyError(err);
  return failure && failure->Retryable;
}

}  // namespace vexil::hostupdate
