#include "app/host/modes.hpp"

#include <gtest/gtest.h>

#include "app/host/dispatch.hpp"
#include "base/text.hpp"

namespace vexil::app {
namespace {

const std::string kHex64 = std::string(32, 'A') + std::string(32, '9');

TEST(Modes, RescueNamed) {
  struct Case {
    std::string path;
    bool want;
  };
  Case cases[] = {
      {"vexil-rescue-abc", true},
      {"C:\\Users\\x\\Downloads\\VEXIL-RESCUE-AbCdEfGhIjKlMnOpQrStUv.exe", true},
      {"/tmp/vexil-rescue-", true},
      {"/tmp/vexil-rescue", false},
      {"/vexil-rescue-x/vexil-host", false},
      {"my-vexil-rescue-abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rescueNamed(c.path), c.want) << c.path;
}

TEST(Modes, EnrollmentNamed) {
  std::string lower = LowerASCII(kHex64);
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  Case cases[] = {
      {"VEXIL-ENROLL-" + kHex64 + ".EXE", kHex64},
      {"C:\\dl\\vexil-enroll-" + lower + ".exe", kHex64},
      {"vexil-enroll-" + kHex64.substr(1) + ".exe", std::nullopt},            // 63 digits
      {"vexil-enroll-" + kHex64 + "0.exe", std::nullopt},                      // 65 digits
      {"vexil-enroll-g" + kHex64.substr(1) + ".exe", std::nullopt},            // not hex
      {"vexil-enroll-" + kHex64, std::nullopt},                                // no extension
      {"vexil-enroll-" + kHex64 + " (1).exe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enrollmentNamed(c.path), c.want) << c.path;
}

TEST(Flags, ValueFollowsFirstOccurrence) {
  std::vector<std::string> args = {"enroll", "--bridge-url", "https://a", "--bridge-url", "https://b", "--last"};
  EXPECT_EQ(flagValue(args, "--bridge-url"), "https://a");
  EXPECT_EQ(flagValue(args, "--last"), "");
  EXPECT_EQ(flagValue(args, "--absent"), "");
}

}  // namespace
}  // namespace vexil::app
