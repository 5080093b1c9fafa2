// What the Host removal asks of the system: process identities and handles, the service manager's
// splitting of a command line, reparse points, and cmd.exe started detached with an exact line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line_split.hpp"
#include "platform/detached_shell.hpp"
#include "platform/file_io.hpp"
#include "platform/link_node.hpp"
#include "platform/process.hpp"
#include "platform/process_identity.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;

TEST(ProcessIdentity, ChildIsBoundToItsCreationTimeAndImage) {
  auto self = platform::CurrentProcessIdentity();
  ASSERT_TRUE(self.ok()) << self.error().Message();
  EXPECT_EQ(self->pid, platform::CurrentProcessId());

  auto child = platform::Child::Spawn(ChildOptions("sleep"));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto described = platform::DescribeProcess(child->Pid());
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_GE(described->identity.created, self->created);
  EXPECT_TRUE(platform::SamePathText(described->image, SelfPath())) << described->image;

  auto handle = platform::ProcessHandle::Open(child->Pid());
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  EXPECT_EQ(*handle->CreationTime(), described->identity.created);
  EXPECT_FALSE(*handle->WaitExit(0ms));
  ASSERT_FALSE(child->Kill());
  auto exited = handle->WaitExit(60s);
  ASSERT_TRUE(exited.ok()) << exited.error().Message();
  EXPECT_TRUE(*exited);
}

TEST(ProcessIdentity, ParentOfAChildIsThisProcess) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(RunChild("parent", {tmp.Join("parent")}), 0);
  EXPECT_EQ(ReadFileText(tmp.Join("parent")), std::to_string(platform::CurrentProcessId()));
}

TEST(ProcessIdentity, IdsOutsideTheRangeNameNoProcess) {
  for (platform::ProcessId pid : {platform::ProcessId{-1}, platform::ProcessId{1} << 40}) {
    EXPECT_TRUE(Is(platform::ProcessCreationTime(pid).error(), platform::ErrNoSuchProcess)) << pid;
    EXPECT_TRUE(Is(platform::ProcessHandle::Open(pid).error(), platform::ErrNoSuchProcess)) << pid;
  }
}

TEST(ServiceCommandLine, SplitsAsTheSystemDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Vexil\\Host\\bin\\vexil-host.exe service",
       {"C:\\ProgramData\\Vexil\\Host\\bin\\vexil-host.exe", "service"}},
      {"\"C:\\Program Data\\Vexil\\Host\\bin\\vexil-host.exe\" service",
       {"C:\\Program Data\\Vexil\\Host\\bin\\vexil-host.exe", "service"}},
      {"C:\\x.exe service \"two words\"", {"C:\\x.exe", "service", "two words"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    auto words = platform::SplitServiceCommandLine(c.line);
    ASSERT_TRUE(words.ok()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(LinkNode, PlainNodesAndMissingOnes) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(WriteFileText(tmp.Join("file"), "x"));
  EXPECT_FALSE(*platform::IsLinkNode(tmp.path()));
  EXPECT_FALSE(*platform::IsLinkNode(tmp.Join("file")));
  EXPECT_TRUE(Is(platform::IsLinkNode(tmp.Join("missing")).error(), platform::ErrNotExist));
  EXPECT_TRUE(Is(platform::IsLinkNode(tmp.Join("missing\\below")).error(), platform::ErrNotExist));
}

TEST(DetachedShell, CmdRunsTheWholeCommandInItsDirectory) {
  TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // Two commands joined by "&" inside the outer quotation marks, one relative to the working
  // directory: both run only when the line reaches cmd.exe as written.
  const std::string command = "echo one> \"" + tmp.Join("one.txt") + "\" & echo two> two.txt";
  auto pid = platform::SpawnDetachedShell(command, tmp.path());
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  ASSERT_TRUE(WaitForFile(tmp.Join("two.txt")));
  ASSERT_TRUE(WaitForFile(tmp.Join("one.txt")));
  // cmd.exe keeps the blank before "&" as part of the echoed text.
  EXPECT_EQ(ReadFileText(tmp.Join("one.txt")), "one \r\n");
  // Let the interpreter finish before the directory goes.
  EXPECT_EQ(platform::WaitForProcessExit(*pid, 30s).outcome, platform::ProcessExitWait::Outcome::kExited);
}

}  // namespace
}  // namespace vexil::win32test
