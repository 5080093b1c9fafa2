#include "app/host/dispatch.hpp"

#include <algorithm>
#include <array>

#include <charconv>

#include "app/host/direct_enrollment.hpp"
#include "app/host/enrolled_commands.hpp"
#include "app/host/modes.hpp"
#include "app/host/rescue_entry.hpp"
#include "app/host/service_commands.hpp"
#include "base/build_settings.hpp"
#include "base/scope_exit.hpp"
#include "enrollmentui/window.hpp"
#include "hostservice/removal.hpp"
#include "hostservice/service.hpp"
#include "lifecycle/native_cleanup.hpp"
#include "persistent/store.hpp"
#include "platform/data_protection.hpp"
#include "platform/protected_node.hpp"

namespace vexil::app {

namespace {

Error notAvailable(std::string_view word) { return Errorf("%s is not available in this build", word); }

// A decimal integer with an optional sign, as the command line writes process ids.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "cleanup": delete a finished bootstrap executable once its process has exited.
Error nativeCleanup(std::span<const std::string> flags) {
  auto parentPid = parseDecimal(flagValue(flags, "--parent-pid"));
  if (!parentPid) return Errorf("--parent-pid is required for native cleanup");
  return lifecycle::RunNativeCleanup(flagValue(flags, "--target"), *parentPid, flagValue(flags, "--cleanup-helper"));
}

}  // namespace

std::string flagValue(std::span<const std::string> args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || std::next(it) == args.end()) return {};
  return *std::next(it);
}

Error run(std::span<const std::string> args, lockedEmitter& out, const WorkerDeps& worker) {
  if (!build::kPlatformSupported) {
    return Errorf("Vexil Host enrollment and Rescue are not implemented for this platform");
  }
  std::string word = args.empty() ? "service" : args.front();
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  if (word == "cleanup") return nativeCleanup(rest);
  if (word == "cleanup-host") return hostservice::RunNativeHostCleanup();
  if (word == "maintenance") return notAvailable(word);

  // Repair and uninstall hold the lifecycle lock until they return. No whole-bundle maintenance
  // can be pending in this build, so nothing blocks them after the lock.
  std::optional<ScopeExit<hostservice::ReleaseFunc>> unlock;
  if (word == "repair" || word == "uninstall") {
    Result<hostservice::ReleaseFunc> release = hostservice::AcquireLifecycleLock();
    if (!release) return release.error();
    unlock.emplace(std::move(*release));
  }

  // Every other word, unknown ones included, first opens the enrolled state store.
  Result<std::shared_ptr<persistent::Store>> store = persistent::NewStoreWithGuards(
      persistent::DefaultRoot(), platform::MachineProtector(), platform::SecureNode, platform::VerifyNode);
  if (!store) return store.error();

  if (word == "service" || word == "run") return serviceCommand(**store);
  if (word == "worker") return runWorker(rest, out, worker);
  if (word == "status") return statusCommand(**store, out);
  if (word == "enroll") return enrollCommand(**store, rest, out);
  const ServiceSteps steps = ServiceSteps::Production();
  if (word == "install") {
    const ServiceInstallSteps install = steps.ForInstall();
    return enrollCommand(**store, rest, out, stdin, &install);
  }
  if (word == "repair") return repairCommand(**store, out, steps);
  if (word == "uninstall") return uninstallCommand(**store, out, steps);
  return Errorf("unknown vexil-host command %q", word);
}

int hostMain(const Result<std::string>& executable, std::span<const std::string> args, lockedEmitter& out,
             std::FILE* err, const WorkerDeps& worker) {
  if (!executable.ok()) {
    (void)out.emit(FailureLine(executable.error().Message()));
    return 1;
  }
  if (rescueNamed(*executable)) {
    if (!args.empty()) {
      (void)out.emit(FailureLine("enrolled Host commands are not allowed through a Rescue-named executable"));
      return 2;
    }
    RescueResult rescue = runRescueWithBootstrap(*executable, "");
    if (rescue.err) std::fprintf(err, "vexil-rescue: %s\n", rescue.err.Message().c_str());
    return rescue.exitCode;
  }
  if (auto code = enrollmentNamed(*executable)) {
    if (!args.empty()) {
      (void)out.emit(FailureLine("commands are not allowed through an enrollment-named executable"));
      return 1;
    }
    const std::string& exe = *executable;
    Error failed = enrollmentui::Run([&](enrollmentui::Reporter& reporter) {
      return runDirectEnrollmentAt(exe, *code, std::string(build::kBridgeURL), reporter, out);
    });
    if (!failed) return 0;
    json::Value line = FailureLine("Vexil enrollment did not complete; copy technical details from the setup window");
    line["repair_path_preserved"] = true;
    (void)out.emit(line);
    return 1;
  }
  if (Error e = run(args, out, worker)) {
    bool worker = !args.empty() && args.front() == "worker";
    (void)out.emit(FailureLine(worker ? std::string_view("Host worker failed") : std::string_view(e.Message())));
    return 1;
  }
  return 0;
}

}  // namespace vexil::app
