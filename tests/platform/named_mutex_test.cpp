#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

using testing::TempDir;

// Child mode: the test binary started with this variable set creates the named mutex, reports
// through its exit code whether it owns it (0 owned, 1 not owned, 2 failed) and exits.
constexpr const char* kChildVariable = "VEXIL_PLATFORM_TEST_MUTEX";
const bool kChildMode = [] {
  const char* name = std::getenv(kChildVariable);
  if (name == nullptr) return false;
  auto mutex = NamedMutex::Create(name);
  std::_Exit(!mutex.ok() ? 2 : mutex->Owned() ? 0 : 1);
}();

// Runs the child mode in a new process and returns its exit code.
std::optional<int> ownsInChild(const std::string& name) {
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
  // Bounded wait: the child does a few system calls and exits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

NamedMutex mustCreate(const std::string& name) {
  auto mutex = NamedMutex::Create(name);
  EXPECT_TRUE(mutex.ok()) << name << ": " << mutex.error().Message();
  if (!mutex.ok()) std::abort();
  return std::move(*mutex);
}

// Local names go to the temp dir's lock directory; each test gets its own temp dir.
class NamedMutexTest : public ::testing::Test {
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
  std::string lockDir() const { return dir_.Join("vexil-locks-" + std::to_string(::geteuid())); }

  TempDir dir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(NamedMutexTest, SecondHolderInTheSameProcessDoesNotOwn) {
  const std::string name = "Local\\VexilRescueHost-abc";
  NamedMutex first = mustCreate(name);
  EXPECT_TRUE(first.Owned());
  EXPECT_EQ(first.Name(), name);
  {
    NamedMutex second = mustCreate(name);
    EXPECT_FALSE(second.Owned());
    // Releasing a holder that does not own leaves the owner's claim in place.
    EXPECT_FALSE(second.Release());
  }
  EXPECT_FALSE(mustCreate(name).Owned());

  EXPECT_FALSE(first.Release());
  EXPECT_FALSE(first.Release());  // a second release does nothing
  EXPECT_TRUE(mustCreate(name).Owned());

  // The lock file lives in a private directory named after the user.
  struct stat st {};
  ASSERT_EQ(::lstat(lockDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(lockDir() + "/VexilRescueHost-abc"));
}

TEST_F(NamedMutexTest, DestroyingTheOwnerEndsTheClaim) {
  const std::string name = "VexilHostTest";  // no namespace: Local
  { EXPECT_TRUE(mustCreate(name).Owned()); }
  NamedMutex again = mustCreate("Local\\VexilHostTest");
  EXPECT_TRUE(again.Owned());
  // A moved-from object releases nothing; the moved-to one keeps the claim.
  NamedMutex moved = std::move(again);
  EXPECT_TRUE(moved.Owned());
  EXPECT_FALSE(mustCreate(name).Owned());
}

TEST_F(NamedMutexTest, AnotherProcessDoesNotOwnWhileWeHold) {
  const std::string name = "Local\\VexilRescueHost-cross";
  {
    NamedMutex held = mustCreate(name);
    ASSERT_TRUE(held.Owned());
    EXPECT_EQ(ownsInChild(name), 1);
  }
  // Released: the next process owns it, and its claim ends when it exits.
  EXPECT_EQ(ownsInChild(name), 0);
  EXPECT_TRUE(mustCreate(name).Owned());
}

TEST_F(NamedMutexTest, GlobalNamesAreMachineWide) {
  if (::geteuid() != 0) GTEST_SKIP() << "/run/vexil needs root";
  const std::string object = "VexilPlatformTest-" + std::to_string(::getpid());
  const std::string global = "Global\\" + object;
  {
    NamedMutex held = mustCreate(global);
    EXPECT_TRUE(held.Owned());
    EXPECT_EQ(ownsInChild(global), 1);
    // The same object name in the session namespace is a different mutex.
    EXPECT_TRUE(mustCreate("Local\\" + object).Owned());
  }
  EXPECT_EQ(ownsInChild(global), 0);
  std::filesystem::remove("/run/vexil/" + object);
}

TEST_F(NamedMutexTest, RefusesUnsafeLockDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    const char* name;
    void (*make)(const std::string& dir);
    std::string want;  // "%s" stands for the lock directory
  };
  const std::vector<Case> cases = {
      {"owned by another user",
       [](const std::string& d) { ::mkdir(d.c_str(), 0700); (void)::chown(d.c_str(), 65534, 65534); },
       "lock directory %s is owned by uid 65534"},
      {"writable by others", [](const std::string& d) { ::mkdir(d.c_str(), 0700); ::chmod(d.c_str(), 0777); },
       "lock directory %s is writable by group or others"},
      {"symbolic link",
       [](const std::string& d) {
         const std::string elsewhere = d + "-elsewhere";
         ::mkdir(elsewhere.c_str(), 0700);
         (void)::symlink(elsewhere.c_str(), d.c_str());
       },
       "open %s: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(lockDir());
    std::filesystem::remove_all(lockDir() + "-elsewhere");
    c.make(lockDir());
    auto mutex = NamedMutex::Create("Local\\VexilRescueHost-x");
    ASSERT_FALSE(mutex.ok());
    EXPECT_EQ(mutex.error().Message(), Sprintf(c.want, lockDir()));
  }
}

TEST(ParseMutexName, SplitsNamespaces) {
  struct Case {
    std::string name;
    bool ok;
    bool global;
    std::string object;
  };
  const std::vector<Case> cases = {
      {"Global\\VexilHostLifecycleV1", true, true, "VexilHostLifecycleV1"},
      {"Local\\VexilRescueHost-abc", true, false, "VexilRescueHost-abc"},
      {"VexilRescueHost-abc", true, false, "VexilRescueHost-abc"},
      {"Global\\a.b..c", true, true, "a.b..c"},
      {"Session\\1\\VexilRescueHost-abc", false, false, ""},
      {"global\\x", false, false, ""},
      {"Global\\", false, false, ""},
      {"", false, false, ""},
      {"Global\\.", false, false, ""},
      {"Global\\..", false, false, ""},
      {"..", false, false, ""},
      {"Global\\../../etc/passwd", false, false, ""},
      {"Local\\a/b", false, false, ""},
      {"a/b", false, false, ""},
      {"Global\\a\\b", false, false, ""},
      {std::string("Local\\a\0b", 9), false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    auto parsed = parseMutexName(c.name);
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error().Message());
    if (!c.ok) continue;
    EXPECT_EQ(parsed->global, c.global);
    EXPECT_EQ(parsed->object, c.object);
  }
}

TEST_F(NamedMutexTest, CreateRefusesNamesThatLeaveTheLockDirectory) {
  for (const char* name : {"Local\\../escape", "Global\\..", "Local\\a/b"}) {
    SCOPED_TRACE(name);
    auto mutex = NamedMutex::Create(name);
    ASSERT_FALSE(mutex.ok());
    EXPECT_EQ(mutex.error().Message(), "invalid mutex name " + Quote(name));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("escape")));
}

}  // namespace
}  // namespace vexil::platform
