#pragma once
// How the executable's own file name selects its way in.
#include <optional>
#include <string>
#include <string_view>

namespace vexil::app {

// True when the file name (last path element, any letter case) begins with "vexil-rescue-".
bool rescueNamed(std::string_view path);

// The enrollment code (64 upper-case hexadecimal digits) when the file name is
// "vexil-enroll-" + 64 hexadecimal digits + ".exe" in any letter case.
std::optional<std::string> enrollmentNamed(std::string_view path);

}  // namespace vexil::app
