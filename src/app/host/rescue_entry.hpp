#pragma once
// The Rescue entry: what a Rescue-named vexil-host runs. It fills the session configuration from
// the build settings and the executable's path and hands it to the session owner.
#include <string>

#include "base/error.hpp"
#include "bootstrap/bootstrap.hpp"

namespace vexil::app {

struct RescueResult {
  int exitCode = 0;
  Error err;
};

// The session's control handler: promotion of the machine to an enrolled Daemon, for the capsule's
// technician. Its operations use the enrolled state store at the default Host root (with the
// machine protector and the protected-node guards), the platform's publisher check, the service
// manager, the lifecycle lock and the Bridge's consume; a store that cannot be opened answers
// every request with its error.
bootstrap::ControlHandlerFactory promotionHandlerFactory(const std::string& executablePath);

// `executablePath` is the running executable; `codeOverride` replaces the bootstrap code of its
// file name when not empty (and then the executable is not deleted at the end).
RescueResult runRescueWithBootstrap(const std::string& executablePath, const std::string& codeOverride);

}  // namespace vexil::app
