#include "app/host/service_commands.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/build_settings.hpp"
#include "base/host_version.hpp"
#include "enrolledhost/worker_loop.hpp"
#include "hostservice/removal.hpp"
#include "hostservice/run.hpp"
#include "hostservice/service.hpp"
#include "hostsupervisor/supervisor.hpp"
#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/signature_verifier.hpp"

namespace vexil::app {

ServiceSteps ServiceSteps::Production() {
  ServiceSteps s;
  s.expectedPublisher = std::string(build::kExpectedPublisher);
  s.executablePath = [] { return platform::ExecutablePath(); };
  s.verify = [](const std::string& path) { return platform::AuthenticodeVerifier{}.Verify(path); };
  s.preflight = [] { return hostservice::PreflightInstall(); };
  s.install = [](const std::string& exe, const std::string& root) { return hostservice::Install(exe, root); };
  s.repair = [](const std::string& exe, const std::string& root) { return hostservice::Repair(exe, root); };
  s.uninstall = [] { return hostservice::Uninstall(); };
  s.decommission = [](const std::string& exe, const std::string& root) {
    return hostservice::Decommission(exe, root);
  };
  return s;
}

ServiceInstallSteps ServiceSteps::ForInstall() const {
  return ServiceInstallSteps{.preflight = preflight,
                             .expectedPublisher = expectedPublisher,
                             .executablePath = executablePath,
                             .verify = verify,
                             .install = install};
}

Error repairCommand(persistent::Store& store, lockedEmitter& out, const ServiceSteps& steps) {
  if (steps.expectedPublisher.empty()) return Errorf("signed installer publisher is not embedded");
  Result<persistent::Enrollment> enrolled = store.Load();
  if (!enrolled) return Errorf("load enrolled Host state for repair: %w", enrolled.error());
  enrolled->Wipe();
  Result<std::string> exe = steps.executablePath();
  if (!exe) return exe.error();
  Result<std::string> signer = steps.verify(*exe);
  if (!signer) return Errorf("verify repair executable: %w", signer.error());
  if (*signer != steps.expectedPublisher) {
    return Errorf("repair executable publisher %q is not expected publisher %q", *signer, steps.expectedPublisher);
  }
  if (Error err = steps.repair(*exe, store.Root())) return err;
  json::Value line;
  line["ok"] = true;
  line["repaired"] = true;
  (void)out.emit(line);
  return {};
}

Error uninstallCommand(persistent::Store& store, lockedEmitter& out, const ServiceSteps& steps) {
  Error uninstalled = steps.uninstall();
  Result<std::string> exe = steps.executablePath();
  Error decommissioned = exe ? steps.decommission(*exe, store.Root()) : Error{};
  Error failed = Join(uninstalled, exe ? Error{} : exe.error(), decommissioned);
  if (failed) return failed;
  json::Value line;
  line["ok"] = true;
  line["cleanup_scheduled"] = true;
  (void)out.emit(line);
  return {};
}

namespace {

// The supervisor on an event loop of its own, until ctx ends or it stops by itself.
Error supervise(const Context& ctx, hostsupervisor::Config cfg) {
  boost::asio::io_context io(1);
  Error result;
  boost::asio::co_spawn(io, hostsupervisor::Run(ctx, std::move(cfg)), [&result](std::exception_ptr failed, Error err) {
    result = failed ? Errorf("Host supervisor ended unexpectedly") : std::move(err);
  });
  io.run();
  return result;
}

std::optional<std::chrono::milliseconds> millisOf(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

// Development builds let tests shorten the update's waits: VEXIL_DEV_UPDATE_HEALTH_TIMEOUT_MS and
// VEXIL_DEV_UPDATE_RETRY_DELAYS_MS ("a,b,c"). A release build never reads them.
void applyDevelopmentTimings(hostsupervisor::Config& cfg) {
  if constexpr (!build::kDevBridgeAvailable) return;
  if (auto ms = developmentMillis("VEXIL_DEV_UPDATE_HEALTH_TIMEOUT_MS")) cfg.HealthTimeout = *ms;
  if (auto text = platform::LookupEnv("VEXIL_DEV_UPDATE_RETRY_DELAYS_MS")) {
    hostsupervisor::RetryDelays delays = cfg.UpdateRetryDelays;
    std::string_view rest = *text;
    for (auto& delay : delays) {
      const std::size_t comma = rest.find(',');
      auto ms = millisOf(rest.substr(0, comma));
      if (!ms) return;
      delay = *ms;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    cfg.UpdateRetryDelays = delays;
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> developmentMillis(std::string_view name) {
  if constexpr (!build::kDevBridgeAvailable) return std::nullopt;
  std::optional<std::string> text = platform::LookupEnv(std::string(name));
  return text ? millisOf(*text) : std::nullopt;
}

Error serviceCommand(persistent::Store& store) {
  const std::string root = store.Root();
  return hostservice::Run([root](const Context& ctx) -> Error {
    Result<std::string> exe = platform::ExecutablePath();
    if (!exe) return exe.error();
    hostsupervisor::Config cfg;
    cfg.Root = root;
    cfg.InitialExecutable = *exe;
    cfg.InitialVersion = std::string(build::HostVersion());
    cfg.ExpectedPublisher = std::string(build::kExpectedPublisher);
    cfg.HealthTimeout = std::chrono::seconds(120);
    cfg.Log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    applyDevelopmentTimings(cfg);
    Error err = supervise(ctx, std::move(cfg));
    if (Is(err, enrolledhost::ErrDeviceRevoked)) return hostservice::Decommission(*exe, root);
    return err;
  });
}

}  // namespace vexil::app
