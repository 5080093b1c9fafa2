#include "hostsupervisor/diagnostics.hpp"

#include <algorithm>
#include <thread>

#include "base/build_settings.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostupdate/release_store.hpp"
#include "platform/native_files.hpp"

namespace vexil::hostsupervisor {

namespace {

using namespace std::chrono_literals;

// Acknowledgements and events may be dated this far ahead of the local clock.
constexpr auto kClockSkew = 5s;
constexpr auto kHealthPoll = 250ms;

constexpr std::string_view kAvailable = "available";
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kInvalid = "invalid";

constexpr std::string_view kFresh = "fresh";
constexpr std::string_view kStale = "stale";
constexpr std::string_view kVersionMismatch = "version_mismatch";
constexpr std::string_view kHealthStatuses[] = {kFresh, kStale, kMissing, kUnreadable, kVersionMismatch, kInvalid};

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kInstalledSource = "installed_bootstrap_bytes";
constexpr std::string_view kVersionDirSource = "activation_version_directory";

// Reads one diagnostic file into `out`; the read status.
template <class T>
std::string_view readDiagnosticFile(const std::string& path, T& out) {
  auto file = platform::File::OpenRead(path);
  if (!file) return Is(file.error(), platform::ErrNotExist) ? kMissing : kUnreadable;
  std::string text;
  std::vector<std::uint8_t> buffer(16 * 1024);
  while (text.size() < kMaxDiagnosticFileBytes) {
    const std::size_t want = std::min(buffer.size(), kMaxDiagnosticFileBytes - text.size());
    auto n = file->Read(std::span<std::uint8_t>(buffer.data(), want));
    if (!n) return kUnreadable;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  if (text.size() >= kMaxDiagnosticFileBytes) return kInvalid;
  T decoded;
  if (json::Decode(text, decoded)) return kInvalid;
  out = std::move(decoded);
  return kAvailable;
}

// The event as it may be kept: the failure through safeFailure, the version through
// DiagnosticVersion, a negative duration as 0 and an attempt outside 1..4 as 0.
DiagnosticEvent sanitised(DiagnosticEvent event) {
  const FailureMetadata failure = safeFailure(event.Stage, event.Code, event.ExitCode);
  event.Stage = failure.Stage;
  event.Code = failure.Code;
  event.ExitCode = failure.ExitCode;
  event.WorkerVersion = DiagnosticVersion(event.WorkerVersion);
  event.DurationMS = std::max<std::int64_t>(event.DurationMS, 0);
  if (event.Attempt < 1 || event.Attempt > 4) event.Attempt = 0;
  return event;
}

std::int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool isDiagnosticVersion(std::string_view text) { return DiagnosticVersion(text) == text; }

// Marks a HealthWaitError turned into an Error: the marker, the observation as compact JSON and
// the wait's error are its three causes.
const Error kHealthWaitMarker = NewSentinel("health wait observation");

}  // namespace

Error HealthWaitError::AsError() const {
  const Error cause = error ? error : ErrHealthWait;
  Result<std::string> encoded = json::Encode(observation);
  return Error::Wrap(cause.Message(),
                     {kHealthWaitMarker, Error::New(encoded ? std::move(*encoded) : std::string("{}")), cause});
}

std::optional<HealthWaitError> AsHealthWaitError(const Error& err) {
  if (!err) return std::nullopt;
  const auto& causes = err.Causes();
  if (causes.size() == 3 && SameError(causes[0], kHealthWaitMarker)) {
    HealthWaitError found{.observation = {}, .error = causes[2]};
    if (json::Decode(causes[1].Message(), found.observation)) found.observation = {std::string(kInvalid), {}, {}};
    return found;
  }
  for (const Error& cause : causes) {
    if (auto found = AsHealthWaitError(cause)) return found;
  }
  return std::nullopt;
}

HealthObservation Redacted(const HealthObservation& observation) {
  HealthObservation out = observation;
  if (std::find(std::begin(kHealthStatuses), std::end(kHealthStatuses), out.Status) == std::end(kHealthStatuses)) {
    out.Status = kInvalid;
  }
  out.HostVersion = DiagnosticVersion(out.HostVersion);
  return out;
}

std::pair<std::string, std::string> selectedVersion(const std::string& root, const std::string& executable,
                                                    std::string_view fallback) {
  const std::string installed = platform::JoinPath({root, hostupdate::kBinDir, hostupdate::executableName()});
  auto absInstalled = platform::AbsPath(installed);
  auto absExecutable = platform::AbsPath(executable);
  if (absInstalled && absExecutable && platform::SamePathText(*absInstalled, *absExecutable) &&
      isDiagnosticVersion(fallback)) {
    return {std::string(fallback), std::string(kInstalledSource)};
  }
  // <root>/versions/<version>/vexil-host(.exe): the directory names the version.
  auto below = hostupdate::componentsBelow(platform::JoinPath({root, hostupdate::kVersionsDir}), executable);
  if (below && below->size() == 2 && ((*below)[1] == "vexil-host.exe" || (*below)[1] == "vexil-host") &&
      isDiagnosticVersion((*below)[0])) {
    return {(*below)[0], std::string(kVersionDirSource)};
  }
  return {std::string(kUnknown), std::string(kUnknown)};
}

// ---- Journal.

DiagnosticJournal::DiagnosticJournal(std::string root, std::string_view supervisorVersion,
                                     platform::NodeGuards guards)
    : root_(std::move(root)), guards_(std::move(guards)) {
  auto [existing, status] = ReadLocalDiagnostics(root_);
  if (status == kAvailable) diagnostics_.Events = std::move(existing.Events);
  diagnostics_.Version = 1;
  diagnostics_.StartedAt = Time::Now();
  diagnostics_.SupervisorVersion = DiagnosticVersion(supervisorVersion);
}

Error DiagnosticJournal::record(std::string_view stage, std::string_view version, const Error& err,
                                std::int64_t attempt, std::chrono::steady_clock::time_point start) {
  const FailureMetadata failure = FailureFor(err);
  DiagnosticEvent event;
  event.DurationMS = millisecondsSince(start);
  event.WorkerVersion = std::string(version);
  event.Attempt = attempt;
  // An update failure shows its own phase ("update_download", ...).
  event.Stage = stage == "update" && failure.Stage != kDefaultStage ? failure.Stage : std::string(stage);
  event.Code = err ? failure.Code : "ok";
  event.ExitCode = failure.ExitCode;
  return append(std::move(event));
}

Error DiagnosticJournal::workerFailure(std::string_view version, std::string_view stage, std::string_view code,
                                       std::optional<std::int64_t> exitCode,
                                       std::chrono::steady_clock::time_point start) {
  DiagnosticEvent event;
  event.DurationMS = millisecondsSince(start);
  event.WorkerVersion = std::string(version);
  event.Stage = std::string(stage);
  event.Code = std::string(code);
  event.ExitCode = exitCode;
  return append(std::move(event));
}

LocalDiagnostics DiagnosticJournal::Snapshot() const {
  std::lock_guard lock(mu_);
  return diagnostics_;
}

void DiagnosticJournal::SetWriteStepHook(platform::WriteStepHook hook) {
  std::lock_guard lock(mu_);
  stepHook_ = std::move(hook);
}

Error DiagnosticJournal::append(DiagnosticEvent event) {
  std::lock_guard lock(mu_);
  event = sanitised(std::move(event));
  event.At = Time::Now();
  auto& events = diagnostics_.Events;
  events.push_back(std::move(event));
  if (events.size() > kMaxDiagnosticEvents) {
    events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaxDiagnosticEvents));
  }
  return write();
}

Error DiagnosticJournal::write() {
  if (Error err = guards_.verify(root_)) return err;
  auto text = json::Encode(diagnostics_);
  if (!text) return text.error();
  const std::string target = platform::JoinPath({root_, kDiagnosticsFile});
  const std::string temp = target + ".new";
  // A staging node left by an interrupted write goes only when it is one of ours.
  platform::native::Info info;
  const platform::native::Status found = platform::native::StatPath(temp, false, info);
  if (found.ok()) {
    if ((info.mode & platform::native::kTypeMask) != platform::native::kTypeRegular) {
      return Error::New("diagnostics staging node is not a regular file");
    }
    if (Error err = guards_.verify(temp)) return err;
    if (Error err = platform::RemoveFile(temp)) return err;
  } else if (found.code != platform::native::Code::kNotExist) {
    return Error::New(found.text);
  }
  platform::WriteFailure failed = platform::ReplaceFileDurably(
      root_, target, temp, AsBytes(*text), {.mode = 0600, .prepareTemp = guards_.secure, .onStep = stepHook_});
  return failed.error;
}

// ---- Health marker.

Error writeHealth(const std::string& root, std::string_view hostVersion) {
  HealthMarker marker;
  marker.HostVersion = std::string(hostVersion);
  marker.AcknowledgedAt = Time::Now();
  auto text = json::Encode(marker);
  if (!text) return text.error();
  const std::string target = platform::JoinPath({root, kHealthFile});
  const std::string temp = target + ".new";
  // A ".new" left by an interrupted write is replaced; an unlink never follows a link.
  if (Error err = platform::RemoveFile(temp); err && !Is(err, platform::ErrNotExist)) return err;
  return platform::ReplaceFileDurably(root, target, temp, AsBytes(*text), {.mode = 0600}).error;
}

HealthObservation InspectHealth(const std::string& root, std::string_view expectedVersion, Time since) {
  HealthMarker marker;
  const std::string_view status = readDiagnosticFile(platform::JoinPath({root, kHealthFile}), marker);
  if (status != kAvailable) return {std::string(status), std::string(kUnknown), std::nullopt};
  if (marker.Version != 1 || marker.HostVersion.empty() || marker.AcknowledgedAt.IsZero() ||
      marker.AcknowledgedAt.After(Time::Now().Add(kClockSkew))) {
    return {std::string(kInvalid), std::string(kUnknown), std::nullopt};
  }
  HealthObservation observation{std::string(kFresh), DiagnosticVersion(marker.HostVersion), marker.AcknowledgedAt};
  if (marker.AcknowledgedAt.Before(since)) {
    observation.Status = kStale;
  } else if (!expectedVersion.empty() && expectedVersion != marker.HostVersion) {
    observation.Status = kVersionMismatch;
  }
  return observation;
}

std::optional<HealthWaitError> WaitHealthy(const std::string& root, std::string_view expectedVersion, Time since,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto failed = [](HealthObservation observation) {
    Error err = observation.Status == kUnreadable ? Error::Wrap(std::string(kHealthUnreadableText), {ErrHealthWait})
                                                  : ErrHealthWait;
    return HealthWaitError{std::move(observation), std::move(err)};
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    HealthObservation observation = InspectHealth(root, expectedVersion, since);
    if (observation.Status == kFresh) return std::nullopt;
    if (observation.Status == kUnreadable) return failed(std::move(observation));
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kHealthPoll, left));
  }
  HealthObservation last = InspectHealth(root, expectedVersion, since);
  if (last.Status == kFresh) return std::nullopt;
  return failed(std::move(last));
}

// ---- Readers.

std::pair<LocalDiagnostics, std::string> ReadLocalDiagnostics(const std::string& root) {
  LocalDiagnostics diagnostics;
  const std::string_view status = readDiagnosticFile(platform::JoinPath({root, kDiagnosticsFile}), diagnostics);
  if (status != kAvailable) return {LocalDiagnostics{}, std::string(status)};
  if (diagnostics.Version != 1 || diagnostics.StartedAt.IsZero() || diagnostics.Events.size() > kMaxDiagnosticEvents) {
    return {LocalDiagnostics{}, std::string(kInvalid)};
  }
  diagnostics.SupervisorVersion = DiagnosticVersion(diagnostics.SupervisorVersion);
  for (DiagnosticEvent& event : diagnostics.Events) event = sanitised(std::move(event));
  return {std::move(diagnostics), std::string(kAvailable)};
}

EnrollmentDiagnostics InspectEnrollment(const std::string& root, std::string_view bootstrapVersion,
                                        std::string_view installedVersion, std::string_view expectedHealthVersion,
                                        Time since) {
  EnrollmentDiagnostics d;
  d.Health = InspectHealth(root, expectedHealthVersion, since);

  hostupdate::ActivationState state;
  std::string_view activation =
      readDiagnosticFile(platform::JoinPath({root, hostupdate::kActiveStateFile}), state);
  if (activation == kAvailable && state.Version != 1) activation = kInvalid;
  d.ActivationStatus = activation;
  d.SelectedWorkerVersion = kUnknown;
  d.SelectedVersionSource = kUnknown;
  if (activation == kAvailable) {
    d.PendingActivation = !state.Pending.empty();
    std::tie(d.SelectedWorkerVersion, d.SelectedVersionSource) =
        selectedVersion(root, state.Pending.empty() ? state.Current : state.Pending, installedVersion);
    d.RejectedReleaseCount = static_cast<std::int64_t>(state.RejectedReleases.size());
    for (const hostupdate::ReleaseIdentity& rejected : state.RejectedReleases) {
      if (d.RejectedVersions.size() < kMaxRejectedVersions) d.RejectedVersions.push_back(DiagnosticVersion(rejected.Version));
      const std::string version = DiagnosticVersion(rejected.Version);
      if (rejected.Platform == build::kPlatform && version != kUnknown && version == bootstrapVersion) {
        d.BootstrapRejected = true;
      }
    }
  }

  auto [local, status] = ReadLocalDiagnostics(root);
  d.LocalDiagnosticsStatus = status;
  if (status == kAvailable) {
    const Time now = Time::Now();
    const bool current = std::any_of(local.Events.begin(), local.Events.end(), [&](const DiagnosticEvent& e) {
      return !e.At.Before(since) && !e.At.After(now.Add(kClockSkew));
    });
    d.LocalDiagnosticsStatus = current ? "current_attempt" : "historical";
    d.Local = std::move(local);
  }
  return d;
}

}  // namespace vexil::hostsupervisor
