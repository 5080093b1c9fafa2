#pragma once
// The Host version as the running program reads it: the one copy of the build's version text in
// the executable (a release tool may give a copy of the executable another version of the same
// length by rewriting that text). Every run-time use of the version goes through here, never
// through the compile-time constant, which the compiler may fold into comparisons.
#include <string_view>

namespace vexil::build {

std::string_view HostVersion();

}  // namespace vexil::build
