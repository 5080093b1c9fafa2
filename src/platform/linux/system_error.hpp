#pragma once
// System error texts in the lower-case form of the rest of our messages.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::platform::linux_impl {

// The text of an errno value, e.g. "no such file or directory".
Error errnoError(int err);
// "<op> <path>: <errno text>", wrapping the errno error.
Error pathError(std::string_view op, const std::string& path, int err);

}  // namespace vexil::platform::linux_impl
