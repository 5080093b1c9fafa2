#include "hostupdate/version.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace vexil::hostupdate {

Result<ReleaseVersion> parseReleaseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Errorf("Host version %q is not major.minor.patch", text);
  std::int64_t numbers[3] = {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.find_first_of("+-") != std::string_view::npos) {
      return Errorf("Host version %q is not a release version", text);
    }
    // Digits only: from_chars alone would accept nothing else here, but says so only through
    // where it stopped.
    const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (!digits || ec != std::errc() || end != part.data() + part.size()) {
      return Errorf("Host version %q is malformed", text);
    }
    numbers[i] = value;
  }
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

Result<int> compareVersions(std::string_view a, std::string_view b) {
  Result<ReleaseVersion> va = parseReleaseVersion(a);
  if (!va) return va.error();
  Result<ReleaseVersion> vb = parseReleaseVersion(b);
  if (!vb) return vb.error();
  if (*va > *vb) return 1;
  if (*va < *vb) return -1;
  return 0;
}

}  // namespace vexil::hostupdate
