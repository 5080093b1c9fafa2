#include "platform/process.hpp"

namespace vexil::platform {

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : arg) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  if (hasSpace) out.push_back('"');
  if (!needsBackslash) {
    out += arg;
    out.push_back('"');
    return out;
  }
  // Backslashes are literal unless they precede a quote; before a quote (and before the closing
  // quote) each one is doubled.
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (hasSpace) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

}  // namespace vexil::platform
