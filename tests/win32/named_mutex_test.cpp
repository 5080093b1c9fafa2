// Named mutexes between real processes. NamedMutex: ownership is having created the mutex, and it
// lasts until the last handle is closed, by Release or by the end of the holding process.
// TryLockNamedMutex: ownership is having taken the mutex, by one thread, until Release or the end
// of that thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/named_mutex.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;

TEST(NamedMutex, OwnershipAcrossProcesses) {
  for (const std::string space : {"Local\\", "Global\\", ""}) {
    SCOPED_TRACE(space.empty() ? "no namespace" : space);
    const std::string name = space + UniqueName("vexil-test-mutex-");

    auto mine = platform::NamedMutex::Create(name);
    ASSERT_TRUE(mine.ok()) << mine.error().Message();
    EXPECT_TRUE(mine->Owned());
    EXPECT_EQ(mine->Name(), name);
    // While this process holds it, another one is told it does not own it.
    EXPECT_EQ(RunChild("mutex", {name}), kChildNotOwned);

    EXPECT_FALSE(mine->Release());
    EXPECT_FALSE(mine->Release());  // once only
    // Released: the next creator owns it (and gives it up again when it exits).
    EXPECT_EQ(RunChild("mutex", {name}), kChildOwned);
    EXPECT_EQ(RunChild("mutex", {name}), kChildOwned);
  }
}

TEST(NamedMutex, SecondCreatorInTheSameProcessDoesNotOwn) {
  const std::string name = "Local\\" + UniqueName("vexil-test-mutex-");
  auto first = platform::NamedMutex::Create(name);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = platform::NamedMutex::Create(name);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(first->Owned());
  EXPECT_FALSE(second->Owned());
  // The mutex lives while any handle is open: closing the owner's handle is not enough.
  EXPECT_FALSE(first->Release());
  auto third = platform::NamedMutex::Create(name);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->Owned());
  EXPECT_FALSE(second->Release());
  EXPECT_FALSE(third->Release());
  auto fourth = platform::NamedMutex::Create(name);
  ASSERT_TRUE(fourth.ok());
  EXPECT_TRUE(fourth->Owned());
}

TEST(NamedMutex, EndsWithTheHoldingProcess) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = "Global\\" + UniqueName("vexil-test-mutex-");
  const std::string ready = dir.Join("ready");
  auto holder = platform::Child::Spawn(ChildOptions("mutex-hold", {name, ready}));
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  ASSERT_TRUE(WaitForFile(ready));

  auto attempt = platform::NamedMutex::Create(name);
  ASSERT_TRUE(attempt.ok()) << attempt.error().Message();
  EXPECT_FALSE(attempt->Owned());
  EXPECT_FALSE(attempt->Release());

  // A killed holder leaves nothing behind.
  EXPECT_FALSE(holder->Kill());
  ASSERT_TRUE(holder->Wait(30s).ok());
  auto after = platform::NamedMutex::Create(name);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_TRUE(after->Owned());
}

TEST(NamedMutex, RefusesAnEmbeddedNul) {
  auto mutex = platform::NamedMutex::Create(std::string("Local\\vexil\0x", 13));
  EXPECT_FALSE(mutex.ok());
}

// TryLockNamedMutex: a taken mutex, never waited for. A second taker, in another process or on
// another thread of this one, is refused at once; a holder that ended without releasing leaves an
// abandoned mutex that the next taker gets.
TEST(HeldMutex, SecondTakerIsRefusedAtOnce) {
  for (const std::string space : {"Global\\", "Local\\"}) {
    SCOPED_TRACE(space);
    const std::string name = space + UniqueName("vexil-test-held-");
    auto held = platform::TryLockNamedMutex(name, kMutexSddl);
    ASSERT_TRUE(held.ok()) << held.error().Message();

    EXPECT_EQ(RunChild("mutex-lock", {name}), kChildNotOwned);
    Error onOtherThread;
    std::thread([&] {
      auto second = platform::TryLockNamedMutex(name, kMutexSddl);
      onOtherThread = second ? Error::New("taken twice") : second.error();
    }).join();
    EXPECT_TRUE(Is(onOtherThread, platform::ErrMutexHeld)) << onOtherThread.Message();

    EXPECT_FALSE(held->Release());
    EXPECT_FALSE(held->Release());  // once only
    EXPECT_EQ(RunChild("mutex-lock", {name}), kChildOwned);
    auto again = platform::TryLockNamedMutex(name, kMutexSddl);
    EXPECT_TRUE(again.ok()) << again.error().Message();
  }
}

TEST(HeldMutex, AbandonedMutexIsTaken) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = "Global\\" + UniqueName("vexil-test-held-");
  const std::string ready = dir.Join("ready");
  auto holder = platform::Child::Spawn(ChildOptions("mutex-lock-hold", {name, ready}));
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  ASSERT_TRUE(WaitForFile(ready));

  // A handle of our own keeps the mutex object alive across the holder's end, so that the next
  // taker meets the abandoned mutex rather than a new one.
  auto keeper = platform::NamedMutex::Create(name);
  ASSERT_TRUE(keeper.ok()) << keeper.error().Message();
  EXPECT_FALSE(keeper->Owned());
  auto refused = platform::TryLockNamedMutex(name, kMutexSddl);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), platform::ErrMutexHeld)) << refused.error().Message();

  EXPECT_FALSE(holder->Kill());
  ASSERT_TRUE(holder->Wait(30s).ok());
  auto taken = platform::TryLockNamedMutex(name, kMutexSddl);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(RunChild("mutex-lock", {name}), kChildNotOwned);
  EXPECT_FALSE(taken->Release());
  EXPECT_EQ(RunChild("mutex-lock", {name}), kChildOwned);
}

TEST(HeldMutex, RefusesAnInvalidDescriptor) {
  auto held = platform::TryLockNamedMutex("Local\\" + UniqueName("vexil-test-held-"), "D:(not a descriptor");
  ASSERT_FALSE(held.ok());
  EXPECT_FALSE(Is(held.error(), platform::ErrMutexHeld));
}

}  // namespace
}  // namespace vexil::win32test
