#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/executable.hpp"

namespace vexil::platform {
namespace {

TEST(ExecutablePath, IsTheRunningTestBinary) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute());
  EXPECT_EQ(std::filesystem::path(*path).filename(), "platform_tests");
}

}  // namespace
}  // namespace vexil::platform
