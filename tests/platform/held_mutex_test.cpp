// A named mutex taken without waiting (TryLockNamedMutex): refused at once while another holder,
// in this process or another one, has it; free again once released, destroyed or its process
// ended.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executable.hpp"
#include "platform/named_mutex.hpp"
#include "platform/temp_dir.hpp"

extern char** environ;

namespace vexil::platform {
namespace {

constexpr const char* kDescriptor = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Child mode: the test binary started with this variable set tries the mutex and reports through
// its exit code: 0 taken, 1 held by another owner, 2 another failure.
constexpr const char* kChildVariable = "VEXIL_PLATFORM_TEST_HELD_MUTEX";
const bool kChildMode = [] {
  const char* name = std::getenv(kChildVariable);
  if (name == nullptr) return false;
  auto held = TryLockNamedMutex(name, kDescriptor);
  std::_Exit(held.ok() ? 0 : Is(held.error(), ErrMutexHeld) ? 1 : 2);
}();

std::optional<int> tryInChild(const std::string& name) {
  auto exe = ExecutablePath();
  if (!exe.ok()) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=" + name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {exe->data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

class HeldMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  testing::TempDir dir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(HeldMutexTest, ASecondTakerIsRefusedUntilTheFirstReleases) {
  const std::string name = "Local\\VexilLifecycleTest";
  auto first = TryLockNamedMutex(name, kDescriptor);
  ASSERT_TRUE(first.ok()) << first.error().Message();

  auto second = TryLockNamedMutex(name, kDescriptor);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrMutexHeld)) << second.error().Message();
  EXPECT_EQ(tryInChild(name), 1);
  // A NamedMutex on the same name sees the claim too.
  auto other = NamedMutex::Create(name);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->Owned());

  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(first->Release());  // once; later calls do nothing
  EXPECT_EQ(tryInChild(name), 0);  // the child's claim ended with it
  auto third = TryLockNamedMutex(name, kDescriptor);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  // Moved: the claim goes with the object; destroying it ends the claim.
  HeldMutex moved = std::move(*third);
  EXPECT_EQ(tryInChild(name), 1);
  { HeldMutex gone = std::move(moved); }
  EXPECT_EQ(tryInChild(name), 0);
}

TEST_F(HeldMutexTest, BadNamesAreRefused) {
  for (const std::string name : {"Session\\x", "Global\\", "Local\\..", "Local\\a/b"}) {
    auto held = TryLockNamedMutex(name, kDescriptor);
    ASSERT_FALSE(held.ok()) << name;
    EXPECT_FALSE(Is(held.error(), ErrMutexHeld)) << name;
  }
}

}  // namespace
}  // namespace vexil::platform
