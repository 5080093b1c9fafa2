#pragma once
// Host release versions: "major.minor.patch", compared numerically.
//
//   Result<int> order = hostupdate::compareVersions("v2.0.0", "1.99.99");   // 1
//   Result<int> bad = hostupdate::compareVersions("1.2", "1.2.0");
//   // bad.error(): Host version "1.2" is not major.minor.patch
//
// One leading lower-case "v" is dropped first ("v1.4.0" is 1.4.0; "V1.4.0" is malformed). The
// rest must be exactly three components split at ".", each a decimal integer without a sign that
// fits a signed 64-bit integer; leading zeros are accepted (1.04.0 equals 1.4.0). A component
// with "+" or "-" is a pre-release or build suffix and refused as not a release version.
// Errors name the version (without its "v") quoted as %q does.
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace vexil::hostupdate {

struct ReleaseVersion {
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// The version's three numbers, or one of the three errors above.
Result<ReleaseVersion> parseReleaseVersion(std::string_view text);

// 1 when a is newer, -1 when b is newer, 0 when they are the same version. a is parsed first;
// the first parse error is returned.
Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace vexil::hostupdate
