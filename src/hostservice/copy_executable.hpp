#pragma once
// The atomic, protected copy of an executable that install, repair and the removal helper use.
//
//   if (Error err = hostservice::CopyExecutable(running, root + "/bin/vexil-host")) ...
//
// The bytes go to the target's ".new" sibling (owner read/write), are flushed and closed; the
// sibling is secured, renamed over the target, and the target is secured and verified. The ".new"
// file never survives, whatever fails; copy, flush and close failures are reported joined.
#include <functional>
#include <string>

#include "base/error.hpp"

namespace vexil::hostservice {

struct NodeGuards {
  std::function<Error(const std::string&)> secure;  // absent: platform::SecureNode
  std::function<Error(const std::string&)> verify;  // absent: platform::VerifyNode
};

Error CopyExecutable(const std::string& source, const std::string& target, const NodeGuards& guards = {});

}  // namespace vexil::hostservice
