#pragma once
// The path of the running executable.
#include <string>

#include "base/error.hpp"

namespace vexil::platform {

// Absolute path of the executable this process was started from, as UTF-8. On Linux a path
// whose file was removed since the start is returned without the kernel's " (deleted)" mark.
Result<std::string> ExecutablePath();

}  // namespace vexil::platform
