// Release versions: the grammar and the order.
#include <gtest/gtest.h>

#include "hostupdate/version.hpp"

namespace vexil::hostupdate {
namespace {

TEST(CompareVersions, Order) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},   // numeric, not text order
      {"1.9.9", "1.10.0", -1},
      {"v2.0.0", "1.99.99", 1},  // the leading v is dropped
      {"v1.4.0", "1.4.0", 0},
      {"1.04.0", "1.4.0", 0},    // leading zeros are accepted
      {"0.0.1", "0.0.0", 1},
      {"2.0.0", "10.0.0", -1},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},  // the largest component
  };
  for (const Case& c : cases) {
    Result<int> got = compareVersions(c.a, c.b);
    ASSERT_TRUE(got.ok()) << c.a << " " << c.b << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.a << " " << c.b;
  }
}

TEST(CompareVersions, RefusalsNameTheVersionWithoutItsV) {
  struct Case {
    std::string version, want;
  };
  const Case cases[] = {
      {"1.2", R"(Host version "1.2" is not major.minor.patch)"},
      {"1.2.3.4", R"(Host version "1.2.3.4" is not major.minor.patch)"},
      {"", R"(Host version "" is not major.minor.patch)"},
      {"v1.2.3-beta", R"(Host version "1.2.3-beta" is not a release version)"},
      {"1.4.0-rc1", R"(Host version "1.4.0-rc1" is not a release version)"},
      {"1.4.0+build7", R"(Host version "1.4.0+build7" is not a release version)"},
      {"+1.4.0", R"(Host version "+1.4.0" is not a release version)"},
      {"1.x.3", R"(Host version "1.x.3" is malformed)"},
      {"1.x.3-rc", R"(Host version "1.x.3-rc" is malformed)"},  // components are checked in order
      {"V1.2.3", R"(Host version "V1.2.3" is malformed)"},      // only a lower-case v is dropped
      {"vv1.2.3", R"(Host version "v1.2.3" is malformed)"},     // only one
      {"1..0", R"(Host version "1..0" is malformed)"},
      {" 1.2.3", R"(Host version " 1.2.3" is malformed)"},
      {"1.2.3\n", R"(Host version "1.2.3\n" is malformed)"},
      {"9223372036854775808.0.0", R"(Host version "9223372036854775808.0.0" is malformed)"},
  };
  for (const Case& c : cases) {
    Result<int> got = compareVersions(c.version, "1.0.0");
    ASSERT_FALSE(got.ok()) << c.version;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(CompareVersions, TheFirstVersionIsParsedFirst) {
  EXPECT_EQ(compareVersions("1.2", "x").error().Message(), R"(Host version "1.2" is not major.minor.patch)");
  EXPECT_EQ(compareVersions("1.2.3", "x").error().Message(), R"(Host version "x" is not major.minor.patch)");
}

}  // namespace
}  // namespace vexil::hostupdate
