#include "platform/remove_tree.hpp"

#include "platform/file_io.hpp"

namespace vexil::platform {

namespace detail {
// The walk itself, per platform: `clean` is cleaned and names an entry below a volume root.
Error removeTreeAt(const std::string& clean);
}  // namespace detail

Error RemoveTree(const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string base = BaseName(clean);
  if (base == "." || base == ".." || base == "/" || base == "\\") {
    return Errorf("refusing to remove %q", path);
  }
  return detail::removeTreeAt(clean);
}

}  // namespace vexil::platform
