// Process identity on real processes: creation times as Windows file times, images, handles that
// outlive the process id, and the /proc parsing underneath.
#include "platform/process_identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/executable.hpp"

namespace vexil::platform {
namespace {

std::uint64_t fileTimeNow() {
  const auto since1970 = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return 116444736000000000ULL + static_cast<std::uint64_t>(since1970.count());
}

Child sleeper() {
  auto child = Child::Spawn({.program = "/bin/sleep", .args = {"600"}});
  EXPECT_TRUE(child.ok()) << child.error().Message();
  return std::move(*child);
}

TEST(ProcessIdentityTest, StartTicksOfAStatLine) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::uint64_t> ticks;
  };
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20 21\n";
  const Case cases[] = {
      {"plain name", "123 (vexil-host)" + tail, 4242},
      {"blanks and parentheses in the name", "123 (a) b (c d)" + tail, 4242},
      {"a name that looks like fields", "123 (1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20)" + tail, 4242},
      {"too few fields", "123 (x) S 1 2 3", std::nullopt},
      {"no name at all", "123 x S", std::nullopt},
      {"a start time that is not a number", "123 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x 1\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto ticks = statStartTicks(c.line);
    if (c.ticks) {
      ASSERT_TRUE(ticks.ok()) << c.name << ": " << ticks.error().Message();
      EXPECT_EQ(*ticks, *c.ticks) << c.name;
    } else {
      EXPECT_FALSE(ticks.ok()) << c.name;
    }
  }
}

TEST(ProcessIdentityTest, FileTimeFromBootTime) {
  constexpr std::uint64_t k1970 = 116444736000000000ULL;
  EXPECT_EQ(fileTimeFromBoot(0, 0, 100), k1970);
  // One second of boot time plus 1.5 seconds of ticks at 100 per second.
  EXPECT_EQ(fileTimeFromBoot(1, 150, 100), k1970 + 25000000ULL);
  // 2026-01-01T00:00:00Z booted, 3 ticks of 1000 per second later.
  EXPECT_EQ(fileTimeFromBoot(1767225600, 3, 1000), k1970 + 1767225600ULL * 10000000ULL + 30000ULL);
}

TEST(ProcessIdentityTest, CurrentProcessIsItsOwnIdentity) {
  auto self = CurrentProcessIdentity();
  ASSERT_TRUE(self.ok()) << self.error().Message();
  EXPECT_EQ(self->pid, CurrentProcessId());
  auto again = ProcessCreationTime(CurrentProcessId());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, self->created);
  // A Windows file time of a process started within this run, not seconds or ticks since 1970.
  const std::uint64_t hour = 3600ULL * 10000000ULL;
  EXPECT_LE(self->created, fileTimeNow() + 10000000ULL);
  EXPECT_GE(self->created, fileTimeNow() - hour);
  EXPECT_EQ(ParentProcessId(), static_cast<ProcessId>(::getppid()));
}

TEST(ProcessIdentityTest, ChildIsDescribedWithItsProgram) {
  Child child = sleeper();
  auto self = CurrentProcessIdentity();
  ASSERT_TRUE(self.ok());
  auto described = DescribeProcess(child.Pid());
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->identity.pid, child.Pid());
  EXPECT_GE(described->identity.created, self->created);
  EXPECT_EQ(described->image, std::filesystem::canonical("/bin/sleep").string());
  auto image = ProcessImagePath(child.Pid());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, described->image);

  auto ownImage = ProcessImagePath(CurrentProcessId());
  ASSERT_TRUE(ownImage.ok());
  EXPECT_EQ(*ownImage, *ExecutablePath());
}

TEST(ProcessIdentityTest, ProcessesThatDoNotExist) {
  Child child = sleeper();
  const ProcessId gone = child.Pid();
  ASSERT_FALSE(child.Kill());
  ASSERT_TRUE(child.Wait(std::chrono::seconds(30)).ok());
  for (ProcessId pid : {gone, ProcessId{0}, ProcessId{-5}, ProcessId{1} << 40}) {
    EXPECT_TRUE(Is(ProcessCreationTime(pid).error(), ErrNoSuchProcess)) << pid;
    EXPECT_TRUE(Is(ProcessImagePath(pid).error(), ErrNoSuchProcess)) << pid;
    EXPECT_TRUE(Is(DescribeProcess(pid).error(), ErrNoSuchProcess)) << pid;
    EXPECT_TRUE(Is(ProcessHandle::Open(pid).error(), ErrNoSuchProcess)) << pid;
  }
}

TEST(ProcessIdentityTest, HandleWaitsForThatProcess) {
  Child child = sleeper();
  auto handle = ProcessHandle::Open(child.Pid());
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  EXPECT_EQ(handle->Pid(), child.Pid());
  auto created = handle->CreationTime();
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, *ProcessCreationTime(child.Pid()));

  auto running = handle->WaitExit(std::chrono::milliseconds(0));
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);

  ProcessHandle moved = std::move(*handle);
  ASSERT_EQ(::kill(static_cast<pid_t>(child.Pid()), SIGKILL), 0);
  auto exited = moved.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(exited.ok()) << exited.error().Message();
  EXPECT_TRUE(*exited);
}

}  // namespace
}  // namespace vexil::platform
