#include "lifecycle/native_cleanup.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/text.hpp"
#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/service_image.hpp"

namespace vexil::lifecycle {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool isBootstrapName(std::string_view fileName) {
  const std::string name = LowerASCII(fileName);
  return name.ends_with(kBootstrapSuffix) &&
         (name.starts_with(kRescuePrefix) || name.starts_with(kEnrollPrefix));
}

std::optional<std::string> installedHostPath(const std::optional<std::string>& programData) {
  if (!programData || !platform::IsAbsPath(*programData)) return std::nullopt;
  const std::string exe = "vexil-host" + std::string(platform::kExecutableSuffix);
  return platform::JoinPath({*programData, "Vexil", "Host", "bin", exe});
}

InstalledHostChecks defaultInstalledHostChecks() {
  InstalledHostChecks checks;
  checks.verifyNode = platform::VerifyNode;
  checks.verifyServiceImage = [](const std::string& program) {
    return platform::VerifyServiceImage(std::string(kHostServiceName), program);
  };
  return checks;
}

std::optional<std::string> trustedInstalledHost(const std::optional<std::string>& programData,
                                                const InstalledHostChecks& checks) {
  auto exe = installedHostPath(programData);
  if (!exe) return std::nullopt;
  const std::string root = platform::JoinPath({*programData, "Vexil", "Host"});
  const std::string bin = platform::JoinPath({root, "bin"});
  for (const std::string& node : {root, bin, *exe}) {
    if (checks.verifyNode(node)) return std::nullopt;
  }
  if (checks.verifyServiceImage(*exe)) return std::nullopt;
  return exe;
}

std::vector<std::string> cleanupHelperArgs(const std::string& target, platform::ProcessId parent,
                                           const std::string& helperCopy) {
  std::vector<std::string> args = {std::string(kCleanupCommand), "--target", target,
                                   "--parent-pid", std::to_string(parent)};
  if (!helperCopy.empty()) {
    args.push_back("--cleanup-helper");
    args.push_back(helperCopy);
  }
  return args;
}

Result<std::string> temporaryCleanupCopy(const std::string& path) {
  auto dir = platform::MakeTempDir(kCleanupCopyDirPrefix);
  if (!dir) return dir.error();
  const std::string copyPath = platform::JoinPath({*dir, kCleanupCopyName});
  auto fail = [&](Error err, bool copyCreated) -> Error {
    // Both were made by this call a moment ago; nothing else can be in them.
    if (copyCreated) (void)platform::RemoveFile(copyPath);
    (void)platform::RemoveEmptyDir(*dir);
    return err;
  };

  auto source = platform::File::OpenRead(path);
  if (!source) return fail(source.error(), false);
  auto copy = platform::File::CreateExclusive(copyPath, 0700);
  if (!copy) return fail(copy.error(), false);

  Error copyErr;
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (;;) {
    auto n = source->Read(buffer);
    if (!n) {
      copyErr = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = copy->WriteAll(std::span<const std::uint8_t>(buffer.data(), *n))) {
      copyErr = err;
      break;
    }
  }
  Error closeErr = copy->Close();
  if (Error err = Join(copyErr, closeErr)) return fail(err, true);
  return copyPath;
}

SelfDeleteHooks defaultSelfDeleteHooks() {
  SelfDeleteHooks hooks;
  hooks.installedHost = [] {
    return trustedInstalledHost(platform::LookupEnv("ProgramData"), defaultInstalledHostChecks());
  };
  hooks.makeCopy = temporaryCleanupCopy;
  hooks.spawnDetached = platform::SpawnDetached;
  hooks.parentPid = platform::CurrentProcessId();
  return hooks;
}

Error scheduleSelfDelete(const std::string& path, const SelfDeleteHooks& hooks) {
  if (path.empty()) return {};
  auto target = platform::AbsPath(path);
  if (!target) return target.error();

  platform::SpawnOptions helper;
  std::string copy;
  if (auto installed = hooks.installedHost(); installed) {
    helper.program = *installed;
  } else {
    auto made = hooks.makeCopy(*target);
    if (!made) return Errorf("prepare native cleanup helper: %w", made.error());
    copy = *made;
    helper.program = copy;
  }
  helper.args = cleanupHelperArgs(*target, hooks.parentPid, copy);
  auto pid = hooks.spawnDetached(helper);
  if (!pid) return Errorf("start native customer executable cleanup: %w", pid.error());
  return {};
}

Error ScheduleSelfDelete(const std::string& path) {
  return scheduleSelfDelete(path, defaultSelfDeleteHooks());
}

Error waitForProcess(std::int64_t pid, std::chrono::milliseconds timeout) {
  using Outcome = platform::ProcessExitWait::Outcome;
  platform::ProcessExitWait w = platform::WaitForProcessExit(pid, timeout);
  switch (w.outcome) {
    case Outcome::kExited:
      return {};
    case Outcome::kTimedOut:
      return Error::New("timed out waiting for Vexil bootstrap process to exit");
    case Outcome::kOpenFailed:
      return Errorf("open cleanup parent process: %w", w.error);
    case Outcome::kWaitFailed:
      return Errorf("wait for cleanup parent process: %w", w.error);
  }
  return Error::New("wait for cleanup parent process: unknown outcome");
}

NativeCleanupOptions defaultNativeCleanupOptions() {
  NativeCleanupOptions options;
  options.executablePath = platform::ExecutablePath;
  options.scheduleDeleteAtReboot = platform::ScheduleDeleteAtReboot;
  return options;
}

Error runNativeCleanup(const std::string& target, std::int64_t parentPid,
                       const std::string& helperPath, const NativeCleanupOptions& options) {
  if (parentPid < 1) return Error::New("cleanup parent process id is required");
  auto abs = platform::AbsPath(target);
  if (!abs) return abs.error();
  if (!isBootstrapName(platform::BaseName(*abs))) {
    return Error::New("cleanup target is not a Vexil bootstrap executable");
  }

  if (Error err = waitForProcess(parentPid, options.parentExitTimeout)) return err;

  const auto deadline = Clock::now() + options.removeTimeout;
  for (;;) {
    Error err = platform::RemoveFile(*abs);
    if (!err || Is(err, platform::ErrNotExist)) break;
    if (Clock::now() >= deadline) return Errorf("remove Vexil bootstrap executable: %w", err);
    std::this_thread::sleep_for(options.removeRetryInterval);
  }

  if (helperPath.empty()) return {};
  auto helper = platform::AbsPath(helperPath);
  if (!helper) return helper.error();
  auto self = options.executablePath();
  if (!self) return self.error();
  if (!platform::SamePathText(*helper, *self)) {
    return Error::New("cleanup helper path does not name this process");
  }
  if (Error err = options.scheduleDeleteAtReboot(*helper)) {
    return Errorf("schedule native cleanup helper removal: %w", err);
  }
  return {};
}

Error RunNativeCleanup(const std::string& target, std::int64_t parentPid,
                       const std::string& helperPath) {
  return runNativeCleanup(target, parentPid, helperPath, defaultNativeCleanupOptions());
}

}  // namespace vexil::lifecycle
