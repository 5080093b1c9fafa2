// Test-only stand-ins for the release store and the diagnostics files while their own
// implementation is elsewhere: just enough behaviour for the supervisor's tests (the journal and
// the health marker are written as JSON and read back; the store checks the initial executable
// and records nothing). Removed once the real ones are linked.
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "hostsupervisor/diagnostics.hpp"
#include "hostsupervisor/failure.hpp"
#include "hostupdate/release_store.hpp"
#include "platform/file_io.hpp"

namespace vexil::hostsupervisor {
namespace {
struct StubEvent {
  Time At;
  std::int64_t DurationMS = 0;
  std::string WorkerVersion;
  std::int64_t Attempt = 0;
  std::string Stage;
  std::string Code;
  std::optional<std::int64_t> ExitCode;
};
struct StubJournal {
  std::int64_t Version = 1;
  std::string SupervisorVersion;
  std::vector<StubEvent> Events;
};
struct StubHealth {
  std::int64_t Version = 1;
  std::string HostVersion;
};
}  // namespace
}  // namespace vexil::hostsupervisor

template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::StubEvent> = [] {
  using R = vexil::hostsupervisor::StubEvent;
  return Fields(Field("at", &R::At), Field("duration_ms", &R::DurationMS), Field("worker_version", &R::WorkerVersion),
                Field("attempt", &R::Attempt, kOmitEmpty), Field("stage", &R::Stage), Field("code", &R::Code),
                Field("exit_code", &R::ExitCode, kOmitEmpty));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::StubJournal> = [] {
  using R = vexil::hostsupervisor::StubJournal;
  return Fields(Field("version", &R::Version), Field("supervisor_version", &R::SupervisorVersion),
                Field("events", &R::Events));
}();
template <>
inline constexpr auto vexil::json::kFields<vexil::hostsupervisor::StubHealth> = [] {
  using R = vexil::hostsupervisor::StubHealth;
  return Fields(Field("version", &R::Version), Field("host_version", &R::HostVersion));
}();

namespace vexil::hostsupervisor {

namespace {
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
Error writeAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return out ? Error{} : Errorf("write %s failed", path);
}
}  // namespace

std::pair<std::string, std::string> selectedVersion(const std::string& root, const std::string& executable,
                                                    std::string_view fallback) {
  if (platform::SamePathText(executable, platform::JoinPath({root, "bin", "vexil-host"}))) {
    return {DiagnosticVersion(fallback), "installed_bootstrap_bytes"};
  }
  return {"unknown", "unknown"};
}

DiagnosticJournal::DiagnosticJournal(std::string root, std::string_view supervisorVersion) : root_(std::move(root)) {
  diagnostics_.SupervisorVersion = DiagnosticVersion(supervisorVersion);
  diagnostics_.StartedAt = Time::Now();
}

namespace {
Error appendAndWrite(const std::string& root, LocalDiagnostics& d, std::string_view version, std::string_view stage,
                     std::string_view code, std::optional<std::int64_t> exitCode, std::int64_t attempt,
                     std::chrono::steady_clock::time_point start) {
  DiagnosticEvent ev;
  ev.At = Time::Now();
  ev.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ev.WorkerVersion = DiagnosticVersion(version);
  ev.Attempt = attempt;
  ev.Failure = safeFailure(stage, code, exitCode);
  d.Events.push_back(ev);
  StubJournal j;
  j.SupervisorVersion = d.SupervisorVersion;
  for (const auto& e : d.Events) {
    j.Events.push_back({e.At, e.DurationMS, e.WorkerVersion, e.Attempt, e.Failure.Stage, e.Failure.Code, e.Failure.ExitCode});
  }
  Result<std::string> text = json::Encode(j);
  if (!text) return text.error();
  return writeAll(platform::JoinPath({root, std::string(kDiagnosticsFile)}), *text);
}
}  // namespace

Error DiagnosticJournal::record(std::string_view stage, std::string_view version, const Error& err,
                                std::int64_t attempt, std::chrono::steady_clock::time_point start) {
  FailureMetadata f = FailureFor(err);
  std::string s(stage);
  if (stage == "update" && f.Stage != "worker") s = f.Stage;
  std::lock_guard lock(mu_);
  return appendAndWrite(root_, diagnostics_, version, s, err ? f.Code : "ok", f.ExitCode, attempt, start);
}

Error DiagnosticJournal::workerFailure(std::string_view version, std::string_view stage, std::string_view code,
                                       std::optional<std::int64_t> exitCode,
                                       std::chrono::steady_clock::time_point start) {
  std::lock_guard lock(mu_);
  return appendAndWrite(root_, diagnostics_, version, stage, code, exitCode, 0, start);
}

std::pair<LocalDiagnostics, std::string> ReadLocalDiagnostics(const std::string& root) {
  const std::string path = platform::JoinPath({root, std::string(kDiagnosticsFile)});
  if (!platform::PathExists(path)) return {{}, "missing"};
  StubJournal j;
  if (json::Decode(readAll(path), j)) return {{}, "invalid"};
  LocalDiagnostics d;
  d.SupervisorVersion = j.SupervisorVersion;
  for (const auto& e : j.Events) {
    d.Events.push_back({e.At, e.DurationMS, e.WorkerVersion, e.Attempt, {e.Stage, e.Code, e.ExitCode}});
  }
  return {d, "available"};
}

Error writeHealth(const std::string& root, std::string_view hostVersion) {
  StubHealth h;
  h.HostVersion = hostVersion;
  Result<std::string> text = json::Encode(h);
  if (!text) return text.error();
  return writeAll(platform::JoinPath({root, std::string(kHealthFile)}), *text);
}

HealthObservation InspectHealth(const std::string& root, std::string_view, Time) {
  const std::string path = platform::JoinPath({root, std::string(kHealthFile)});
  if (!platform::PathExists(path)) return {"missing", "unknown", std::nullopt};
  StubHealth h;
  if (json::Decode(readAll(path), h)) return {"invalid", "unknown", std::nullopt};
  return {"fresh", DiagnosticVersion(h.HostVersion), Time::Now()};
}

}  // namespace vexil::hostsupervisor

namespace vexil::hostupdate {

Error ReleaseStore::InitializeCurrent(const std::string& initialExecutable) {
  Result<std::string> root = platform::AbsPath(BinaryRoot.empty() ? Root : BinaryRoot);
  Result<std::string> path = platform::AbsPath(initialExecutable);
  if (!root || !path || path->rfind(*root + "/", 0) != 0) {
    return Errorf("initial Host executable is outside the Host root");
  }
  return Error{};
}

Result<std::string> ReleaseStore::RecoverCurrent() { return std::string(); }

}  // namespace vexil::hostupdate
