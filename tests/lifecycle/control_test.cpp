#include "lifecycle/control.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/executable.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "support.hpp"

namespace vexil::lifecycle {
namespace {

using platform::testing::TempDir;
using testing::EnvOverride;

// Local names keep their lock files under the temporary directory: each test gets its own.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  std::unique_ptr<WindowsControl> mustCreate(std::string_view ns, std::string_view code) {
    auto control = NewWindowsControl(ns, code);
    EXPECT_TRUE(control.ok()) << control.error().Message();
    return control.ok() ? std::move(*control) : nullptr;
  }
  static bool owns(Control& control) {
    auto owner = control.Acquire();
    EXPECT_TRUE(owner.ok());
    return owner.ok() && *owner;
  }

  // Whether a separate process would own the session now.
  static std::optional<int> ownsInChild(const std::string& code) {
    auto self = platform::ExecutablePath();
    if (!self.ok()) return std::nullopt;
    EnvOverride mode(testing::kChildVariable, "mutex:" + code);
    auto child = platform::Child::Spawn({.program = *self});
    if (!child.ok()) return std::nullopt;
    auto code_ = child->Wait(std::chrono::seconds(60));
    if (!code_.ok()) return std::nullopt;
    return *code_;
  }

  TempDir tmp_;
  EnvOverride tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(ControlTest, MutexName) {
  EXPECT_EQ(sessionMutexName("", "ABC234"), "Local\\VexilRescueHost-ABC234");
  EXPECT_EQ(sessionMutexName("Global\\", "ABC234"), "Global\\VexilRescueHost-ABC234");
  auto control = mustCreate("", "ABC234");
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Name(), "Local\\VexilRescueHost-ABC234");
}

TEST_F(ControlTest, SecondHolderDoesNotOwnTheSession) {
  auto first = mustCreate("", "ABC234");
  ASSERT_TRUE(first);
  EXPECT_TRUE(owns(*first));
  // The same name through the explicit default namespace.
  auto second = mustCreate("Local\\", "ABC234");
  ASSERT_TRUE(second);
  EXPECT_FALSE(owns(*second));
  EXPECT_EQ(ownsInChild("ABC234"), 1) << "another process does not own it either";
  // Another session is unaffected.
  auto other = mustCreate("", "XYZ789");
  ASSERT_TRUE(other);
  EXPECT_TRUE(owns(*other));

  // Releasing the non-owner leaves the claim; releasing the owner ends it.
  EXPECT_FALSE(second->Release());
  EXPECT_EQ(ownsInChild("ABC234"), 1);
  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(first->Release()) << "a second release does nothing";
  EXPECT_EQ(ownsInChild("ABC234"), 0);
  auto third = mustCreate("", "ABC234");
  ASSERT_TRUE(third);
  EXPECT_TRUE(owns(*third));
}

TEST_F(ControlTest, DestroyingTheControlReleasesTheClaim) {
  {
    auto first = mustCreate("", "ABC234");
    ASSERT_TRUE(first);
    EXPECT_TRUE(owns(*first));
  }
  auto again = mustCreate("", "ABC234");
  ASSERT_TRUE(again);
  EXPECT_TRUE(owns(*again));
}

TEST_F(ControlTest, UnusableNamesFail) {
  for (const char* code : {"../x", "a/b"}) {
    auto control = NewWindowsControl("", code);
    ASSERT_FALSE(control.ok()) << code;
    EXPECT_EQ(control.error().Message().rfind("create session mutex: ", 0), 0u)
        << control.error().Message();
  }
  auto unknownNamespace = NewWindowsControl("Session\\", "ABC234");
  ASSERT_FALSE(unknownNamespace.ok());
  EXPECT_EQ(unknownNamespace.error().Message().rfind("create session mutex: ", 0), 0u);
}

}  // namespace
}  // namespace vexil::lifecycle
