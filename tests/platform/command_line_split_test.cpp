// The words systemd makes of an ExecStart line: what a registered service would really run.
#include "platform/command_line_split.hpp"

#include <gtest/gtest.h>

namespace vexil::platform {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLineSplitTest, UnitExecStartWords) {
  struct Case {
    const char* line;
    Words words;
  };
  const Case cases[] = {
      {"/var/lib/Vexil/Host/bin/vexil-host service", {"/var/lib/Vexil/Host/bin/vexil-host", "service"}},
      {"\"/var/lib/Vexil/Host/bin/vexil-host\" service", {"/var/lib/Vexil/Host/bin/vexil-host", "service"}},
      {"  '/a b/vexil-host'\tservice \n", {"/a b/vexil-host", "service"}},
      {"\"/a b/vexil-host\" service extra", {"/a b/vexil-host", "service", "extra"}},
      {"/a\\sb/vexil-host service", {"/a b/vexil-host", "service"}},
      {"\"/a\\\"b\" \\x41\\101\\t", {"/a\"b", "AA\t"}},
      {"/p%%q$$r service", {"/p%q$r", "service"}},
      {"/unquoted\"mark service", {"/unquoted\"mark", "service"}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    auto words = splitUnitCommandLine(c.line);
    ASSERT_TRUE(words.ok()) << c.line << ": " << words.error().Message();
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(CommandLineSplitTest, LinesSystemdRefuses) {
  for (const char* line : {"\"/a/vexil-host service", "'/a/vexil-host\" service", "\"/a\"b service",
                           "/a/vexil-host service\\", "/a/\\q service", "/a/\\x4 service", "/a/\\x00",
                           "/a/\\08 service"}) {
    auto words = splitUnitCommandLine(line);
    EXPECT_FALSE(words.ok()) << line;
    if (!words.ok()) {
      EXPECT_TRUE(words.error().Message().starts_with("split service command line: ")) << line;
    }
  }
}

TEST(CommandLineSplitTest, ServiceLinesSplitTheUnitWay) {
  auto words = SplitServiceCommandLine("\"/x y/vexil-host\" service");
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(*words, (Words{"/x y/vexil-host", "service"}));
}

}  // namespace
}  // namespace vexil::platform
