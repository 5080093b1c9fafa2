#include "app/host/modes.hpp"

#include "base/text.hpp"

namespace vexil::app {

namespace {
constexpr std::string_view kRescuePrefix = "vexil-rescue-";
constexpr std::string_view kEnrollPrefix = "vexil-enroll-";
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::size_t kEnrollmentCodeLength = 64;

// Last element of a path under either separator, lower-cased (ASCII).
std::string lowerBaseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return LowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
}  // namespace

bool rescueNamed(std::string_view path) { return lowerBaseName(path).starts_with(kRescuePrefix); }

std::optional<std::string> enrollmentNamed(std::string_view path) {
  std::string name = lowerBaseName(path);
  if (!name.starts_with(kEnrollPrefix) || !name.ends_with(kExeSuffix)) return std::nullopt;
  std::string code = name.substr(kEnrollPrefix.size(), name.size() - kEnrollPrefix.size() - kExeSuffix.size());
  if (code.size() != kEnrollmentCodeLength) return std::nullopt;
  for (char& c : code) {
    if (c >= '0' && c <= '9') continue;
    if (c < 'a' || c > 'f') return std::nullopt;
    c = static_cast<char>(c - 32);
  }
  return code;
}

}  // namespace vexil::app
