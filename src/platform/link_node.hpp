#pragma once
// Whether a node in the file system is itself a link to somewhere else. Paths that a privileged
// removal walks are refused when any element is one.
//
//   Result<bool> link = platform::IsLinkNode(path);   // ErrNotExist in the chain when nothing is there
//
// Windows: GetFileAttributesW and the reparse-point attribute (0x400: junctions, symbolic links,
// mount points and the like). Linux: lstat and a symbolic link. Only the last element is looked
// at; earlier ones are followed. A path whose parent is missing or not a directory counts as
// missing. Other failures carry the system's text.
#include <string>

#include "base/error.hpp"

namespace vexil::platform {

Result<bool> IsLinkNode(const std::string& path);

}  // namespace vexil::platform
