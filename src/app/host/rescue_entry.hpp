#pragma once
// The Rescue entry: what a Rescue-named vexil-host runs. It fills the session configuration from
// the build settings and the executable's path and hands it to the session owner.
#include <string>

#include "base/error.hpp"

namespace vexil::app {

struct RescueResult {
  int exitCode = 0;
  Error err;
};

// `executablePath` is the running executable; `codeOverride` replaces the bootstrap code of its
// file name when not empty (and then the executable is not deleted at the end).
RescueResult runRescueWithBootstrap(const std::string& executablePath, const std::string& codeOverride);

}  // namespace vexil::app
