// Byte-range locks (LockFileEx) between real processes and between handles of one process.
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherProcessesAndHandles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("operation.lock");

  auto lock = platform::FileLock::TryLock(path, 0600);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  EXPECT_TRUE(platform::PathExists(path));  // created
  EXPECT_EQ(lock->Path(), path);

  EXPECT_EQ(RunChild("lock", {path}), kChildNotOwned);
  // The lock belongs to the handle: a second one in this process is refused too.
  auto second = platform::FileLock::TryLock(path, 0600);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), platform::ErrLockHeld));
  EXPECT_TRUE(second.error().Message().starts_with("lock " + path + ": ")) << second.error().Message();

  // The locked byte does not keep others from reading the file.
  EXPECT_TRUE(platform::ReadWholeFile(path, 16).ok());

  EXPECT_FALSE(lock->Release());
  EXPECT_FALSE(lock->Release());  // once only
  EXPECT_EQ(RunChild("lock", {path}), kChildOwned);
  auto again = platform::FileLock::TryLock(path, 0600);
  ASSERT_TRUE(again.ok()) << again.error().Message();
}

TEST(FileLock, EndsWithTheHoldingProcess) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("queue.lock");
  const std::string ready = dir.Join("ready");
  auto holder = platform::Child::Spawn(ChildOptions("lock-hold", {path, ready}));
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  ASSERT_TRUE(WaitForFile(ready));

  auto attempt = platform::FileLock::TryLock(path, 0600);
  ASSERT_FALSE(attempt.ok());
  EXPECT_TRUE(Is(attempt.error(), platform::ErrLockHeld)) << attempt.error().Message();

  EXPECT_FALSE(holder->Kill());
  ASSERT_TRUE(holder->Wait(30s).ok());
  // The system drops a dead process's locks.
  auto after = platform::FileLock::TryLock(path, 0600);
  ASSERT_TRUE(after.ok()) << after.error().Message();
}

TEST(FileLock, RefusesWhatIsNotALockFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A directory, and a path whose parent is missing.
  auto onDir = platform::FileLock::TryLock(dir.path(), 0600);
  ASSERT_FALSE(onDir.ok());
  EXPECT_FALSE(Is(onDir.error(), platform::ErrLockHeld));
  auto missing = platform::FileLock::TryLock(dir.Join("missing\\operation.lock"), 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(Is(missing.error(), platform::ErrLockHeld));
}

}  // namespace
}  // namespace vexil::win32test
