// The words systemd makes of an ExecStart line: what a registered service would really run.
#include "platform/command_line_split.hpp"

#include <gtest/gtest.h>

#include <string_view>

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
  using namespace std::string_view_literals;
  for (std::string_view line : {"\"/a/vexil-host service"sv, "'/a/vexil-host\" service"sv, "\"/a\"b service"sv,
                                "/a/vexil-host service\\"sv, "/a/\\q service"sv, "/a/\\x4 service"sv, "/a/\\x00"sv,
                                "/a/\\08 service"sv, "/a/vexil-host ser\0vice"sv}) {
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
