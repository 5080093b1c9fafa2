#pragma once
// The command words that manage the installed service: "install", "repair", "uninstall",
// "service"/"run", and the service's run function.
//
//   Error err = repairCommand(store, out, ServiceSteps::Production());
//
// Each takes its outside steps (the service manager's operations, the publisher check, the
// supervisor) as functions, so that tests can show the order of the steps and their texts.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/emitter.hpp"
#include "app/host/enrolled_commands.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "persistent/store.hpp"

namespace vexil::app {

struct ServiceSteps {
  std::string expectedPublisher;
  std::function<Result<std::string>()> executablePath;
  std::function<Result<std::string>(const std::string& path)> verify;  // the signer subject
  std::function<Error()> preflight;
  std::function<Error(const std::string& executable, const std::string& root)> install;
  std::function<Error(const std::string& executable, const std::string& root)> repair;
  std::function<Error()> uninstall;
  std::function<Error(const std::string& executable, const std::string& root)> decommission;

  // The service manager, the platform's publisher check and the build's expected publisher.
  static ServiceSteps Production();
  ServiceInstallSteps ForInstall() const;
};

// "repair": {"ok":true,"repaired":true} once the signed running executable is installed again and
// the service rewritten and started.
Error repairCommand(persistent::Store& store, lockedEmitter& out, const ServiceSteps& steps);

// "uninstall": stops and deletes the service and schedules the removal of the Host root; every
// step runs even when an earlier one fails. {"cleanup_scheduled":true,"ok":true}.
Error uninstallCommand(persistent::Store& store, lockedEmitter& out, const ServiceSteps& steps);

// "service" and "run": the supervisor, as the service or in the foreground.
Error serviceCommand(persistent::Store& store);

// A development build's shortened wait, read from the environment variable `name` as whole
// milliseconds; nullopt when unset or not a number, and always in a release build.
std::optional<std::chrono::milliseconds> developmentMillis(std::string_view name);

}  // namespace vexil::app
