#include "hostsupervisor/failure.hpp"

#include <algorithm>
#include <charconv>

#include "base/context.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "hostupdate/apply_error.hpp"
#include "hostupdate/release_store.hpp"
#include "persistent/store.hpp"
#include "platform/file_io.hpp"

namespace vexil::hostsupervisor {

namespace {

template <std::size_t N>
bool allowed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Reads one "%d" from the front of text as Go's fmt does: an optional sign, then decimal digits.
std::optional<std::int64_t> scanDecimal(std::string_view& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

const Error kProcessExitMarker = NewSentinel("process exit");

}  // namespace

Error ProcessExit::Err() const {
  return Error::Wrap(Sprintf("exit status %d", Code), {kProcessExitMarker, Error::New(std::to_string(Code))});
}

std::optional<ProcessExit> AsProcessExit(const Error& err) {
  if (!err) return std::nullopt;
  const auto& causes = err.Causes();
  if (causes.size() == 2 && SameError(causes[0], kProcessExitMarker)) {
    std::int64_t code = -1;
    const std::string& text = causes[1].Message();
    std::from_chars(text.data(), text.data() + text.size(), code);
    return ProcessExit{code};
  }
  for (const Error& cause : causes) {
    if (auto found = AsProcessExit(cause)) return found;
  }
  return std::nullopt;
}

FailureMetadata safeFailure(std::string_view stage, std::string_view code, std::optional<std::int64_t> exitCode) {
  FailureMetadata f;
  f.Stage = allowed(kFailureStages, stage) ? stage : kDefaultStage;
  f.Code = allowed(kFailureCodes, code) ? code : kDefaultCode;
  if (exitCode && *exitCode >= kMinExitCode && *exitCode <= kMaxExitCode) f.ExitCode = exitCode;
  return f;
}

FailureMetadata FailureFor(const Error& err) {
  std::string stage(kDefaultStage);
  std::string_view code = kDefaultCode;
  if (auto startup = enrolledhost::AsStartupFailure(err)) stage = startup->Stage;
  // An update error carries its phase as the stage.
  if (auto update = hostupdate::AsApplyError(err)) stage = update->Stage;
  if (Is(err, persistent::ErrLegacyTransport)) {
    code = "legacy_transport_retired";
  } else if (Is(err, persistent::ErrNotEnrolled)) {
    code = "not_enrolled";
  } else if (Is(err, hostupdate::ErrReleasePreviouslyFailed)) {
    code = "release_rejected";
  } else if (Is(err, platform::ErrNotExist)) {
    code = "file_missing";
  } else if (Is(err, ErrDeadlineExceeded)) {
    code = "timeout";
  } else if (Is(err, ErrCanceled)) {
    code = "cancelled";
  } else if (Is(err, ErrWorkerVersionMismatch)) {
    code = "version_mismatch";
  }
  std::optional<std::int64_t> exitCode;
  if (auto exit = AsProcessExit(err)) exitCode = exit->Code;
  return safeFailure(stage, code, exitCode);
}

Result<Version> parseVersion(std::string_view text) {
  if (std::count(text.begin(), text.end(), '.') != 2) return Errorf("version must be major.minor.patch");
  std::string_view rest = text;
  std::int64_t parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '.') return Errorf("version must be major.minor.patch");
      rest.remove_prefix(1);
    }
    auto value = scanDecimal(rest);
    if (!value) return Errorf("version must be major.minor.patch");
    parts[i] = *value;
  }
  if (Sprintf("%d.%d.%d", parts[0], parts[1], parts[2]) != text) {
    return Errorf("version must be canonical major.minor.patch");
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string DiagnosticVersion(std::string_view text) {
  if (text.size() > kMaxDiagnosticVersion) return "unknown";
  Result<Version> v = parseVersion(text);
  if (!v || v->Major < 0 || v->Minor < 0 || v->Patch < 0) return "unknown";
  return std::string(text);
}

}  // namespace vexil::hostsupervisor
