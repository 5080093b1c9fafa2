#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/file_lock.hpp"
#include "platform/temp_dir.hpp"

namespace vexil::platform {
namespace {

using testing::TempDir;

// Tries the lock in a forked process: 0 taken, 1 held elsewhere, 2 another failure.
int lockInChild(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FileLock::TryLock(path, 0600);
    ::_exit(lock.ok() ? 0 : Is(lock.error(), ErrLockHeld) ? 1 : 2);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FileLockTest, ExcludesOtherProcessesAndOtherOpenFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("operation.lock");
  auto lock = FileLock::TryLock(path, 0600);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(lockInChild(path), 1);
  // The lock belongs to the open file: a second open in this process conflicts as well.
  auto second = FileLock::TryLock(path, 0600);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrLockHeld));
  EXPECT_EQ(second.error().Message().rfind("lock " + path + ": ", 0), 0u) << second.error().Message();

  EXPECT_FALSE(lock->Release());
  EXPECT_FALSE(lock->Release());
  EXPECT_EQ(lockInChild(path), 0);
  EXPECT_TRUE(FileLock::TryLock(path, 0600).ok());
}

TEST(FileLockTest, RefusesLinksAndDirectories) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string link = dir.Join("queue.lock");
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), link.c_str()), 0);
  for (const std::string& path : {link, dir.path()}) {
    auto lock = FileLock::TryLock(path, 0600);
    ASSERT_FALSE(lock.ok()) << path;
    EXPECT_FALSE(Is(lock.error(), ErrLockHeld));
  }
  EXPECT_NE(::access(dir.Join("target").c_str(), F_OK), 0) << "the link was not followed";
}

}  // namespace
}  // namespace vexil::platform
