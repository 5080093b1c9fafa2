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
#include "platform/protected_node.hpp"

namespace vexil::hostservice {

// Absent guards are the platform's (platform::SecureNode, platform::VerifyNode).
using NodeGuards = platform::NodeGuards;

Error CopyExecutable(const std::string& source, const std::string& target, const NodeGuards& guards = {});

}  // namespace vexil::hostservice
