#pragma once
// The executable a bare program name stands for, from the absolute entries of PATH (never the
// working directory); a name with a slash is taken as it is.
//
//   Result<std::string> systemctl = linux_impl::LookPath("systemctl");
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::platform::linux_impl {

inline Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view entries = path ? path : "";
  while (!entries.empty()) {
    const std::size_t colon = entries.find(':');
    const std::string_view dir = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view{} : entries.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Errorf("executable file %q not found in PATH", program);
}

}  // namespace vexil::platform::linux_impl
