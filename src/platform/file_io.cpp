#include "platform/file_io.hpp"

#include "platform/path_clean.hpp"

namespace vexil::platform::detail {

std::string cleanPathElements(std::string_view path, char sep, bool rooted) {
  // Lexical processing in the manner of Go's path/filepath.Clean, after the volume name and the
  // leading separator were taken off by the caller.
  std::string out;
  if (rooted) out.push_back(sep);
  const std::size_t floor = out.size();  // ".." never climbs above the root
  std::size_t dotdot = floor;            // where a leading run of ".." ends (relative paths)
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == sep) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == sep)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == sep)) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != floor) out.push_back(sep);
      while (r < n && path[r] != sep) out.push_back(path[r++]);
    }
  }
  return out;
}

}  // namespace vexil::platform::detail
