// Console interrupts reach an InterruptWatcher in a real process: Ctrl+Break sent to the
// child's process group.
#include <gtest/gtest.h>

#include "platform/win32/windows.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;

TEST(Interrupt, CtrlBreakReachesTheWatcher) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "needs Windows: Wine's console, without a terminal, refuses GenerateConsoleCtrlEvent "
                    "(ERROR_INVALID_ACCESS, or ERROR_INVALID_HANDLE with a console of the program's own)";
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string ready = dir.Join("watching");
  // Children start in their own process group, which can be sent Ctrl+Break by its id; the
  // child shares this process's console.
  auto child = platform::Child::Spawn(ChildOptions("interrupt", {ready}));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE(WaitForFile(ready));
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child->Pid())))
      << "GenerateConsoleCtrlEvent: error " << ::GetLastError();
  auto code = child->Wait(40s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 0) << "the child did not see the interrupt";
}

}  // namespace
}  // namespace vexil::win32test
