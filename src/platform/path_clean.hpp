#pragma once
// The lexical core of CleanPath, shared by the platform implementations.
#include <string>
#include <string_view>

namespace vexil::platform::detail {

// Cleans `path` (without its volume name) with `sep` as the only separator; `rooted` says
// whether it starts at the root (the result then starts with one `sep`). Returns "" for an
// empty relative result; the caller maps that to ".".
std::string cleanPathElements(std::string_view path, char sep, bool rooted);

}  // namespace vexil::platform::detail
