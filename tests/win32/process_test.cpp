// Child processes, detached processes, waiting by process id, delete-at-reboot and the
// executable path, on the real system.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/executable.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::ProcessExitWait;
using Outcome = platform::ProcessExitWait::Outcome;

TEST(Process, ExitCodesAndWaiting) {
  for (int code : {0, 7, 255, 3000}) {
    platform::SpawnOptions options = ChildOptions("exit", {std::to_string(code)});
    // Standard streams: all inherited (nothing passed on), or some on the null device.
    if (code == 7) options.stdinMode = platform::StdioMode::kInherit;
    if (code == 255) options.stdoutMode = options.stderrMode = platform::StdioMode::kNull;
    auto child = Child::Spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    EXPECT_GT(child->Pid(), 0);
    auto got = child->Wait(30s);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, code);
    // Later waits give the same code, and killing a finished child does nothing.
    EXPECT_EQ(*child->Wait(0ms), code);
    EXPECT_FALSE(child->Kill());
  }
}

TEST(Process, KillEndsTheChild) {
  auto child = Child::Spawn(ChildOptions("sleep"));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  auto early = child->Wait(50ms);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(Is(early.error(), platform::ErrProcessWaitTimedOut));

  const platform::ProcessId pid = child->Pid();
  EXPECT_EQ(platform::WaitForProcessExit(pid, 0ms).outcome, Outcome::kTimedOut);
  EXPECT_FALSE(child->Kill());
  auto code = child->Wait(30s);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(*code, 1);  // the job's termination code
  EXPECT_FALSE(child->Kill());
}

TEST(Process, DestroyingTheChildKillsIt) {
  platform::ProcessId pid = 0;
  {
    auto child = Child::Spawn(ChildOptions("sleep"));
    ASSERT_TRUE(child.ok()) << child.error().Message();
    pid = child->Pid();
  }
  EXPECT_EQ(platform::WaitForProcessExit(pid, 30s).outcome, Outcome::kExited);
}

TEST(Process, StartFailureNamesTheProgram) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  platform::SpawnOptions options;
  options.program = dir.Join("missing.exe");
  auto child = Child::Spawn(options);
  ASSERT_FALSE(child.ok());
  EXPECT_TRUE(child.error().Message().starts_with("start " + options.program + ": ")) << child.error().Message();
  auto detached = platform::SpawnDetached(options);
  ASSERT_FALSE(detached.ok());
  EXPECT_TRUE(detached.error().Message().starts_with("start " + options.program + ": "));
}

TEST(Process, ArgumentsArriveUnchanged) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The quoting rules the C runtime reads back: spaces, tabs, quotes, backslashes before quotes
  // and at the end of a quoted argument, empty arguments.
  const std::vector<std::string> args = {
      "plain",      "two words", "",           "tab\there",  "quote\"inside",      "\"quoted\"",
      "back\\slash", "trail\\",  "trail space\\", "\\\\\"mixed\\\" \\", "C:\\Program Files\\Vexil\\", "--flag=a b",
  };
  const std::string out = dir.Join("args");
  std::vector<std::string> childArgs = {out};
  childArgs.insert(childArgs.end(), args.begin(), args.end());
  ASSERT_EQ(RunChild("args", childArgs), 0);
  std::string text = ReadFileText(out);
  std::vector<std::string> got;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      got.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(got, args);
}

TEST(Process, DetachedProcessAndWaitingByPid) {
  auto pid = platform::SpawnDetached(ChildOptions("exit", {"0"}));
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  EXPECT_EQ(platform::WaitForProcessExit(*pid, 30s).outcome, Outcome::kExited);

  // A detached process is not in a job of ours: it outlives a wait that times out.
  auto sleeper = platform::SpawnDetached(ChildOptions("sleep"));
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().Message();
  EXPECT_EQ(platform::WaitForProcessExit(*sleeper, 100ms).outcome, Outcome::kTimedOut);
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(*sleeper));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(::TerminateProcess(h, 9));
  ::CloseHandle(h);
  EXPECT_EQ(platform::WaitForProcessExit(*sleeper, 30s).outcome, Outcome::kExited);

  // Ids that name no process: outside the range of ids, and far beyond any id in use.
  for (platform::ProcessId none : {platform::ProcessId{-1}, platform::ProcessId{0x100000000}, platform::ProcessId{0xFFFFFFF0}}) {
    EXPECT_EQ(platform::WaitForProcessExit(none, 0ms).outcome, Outcome::kExited) << none;
  }
}

TEST(Process, CurrentProcessId) {
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<platform::ProcessId>(::GetCurrentProcessId()));
}

// The delayed deletions the system carries out at the next start, as recorded in the registry.
std::vector<std::wstring> pendingRenames() {
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  const wchar_t* value = L"PendingFileRenameOperations";
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  // Pairs of source and destination; an empty destination means delete. Strings end with NUL.
  std::vector<std::wstring> items;
  const std::size_t count = size / sizeof(wchar_t);
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (buffer[i] == L'\0') {
      items.emplace_back(buffer.data() + start, i - start);
      start = i + 1;
    }
  }
  return items;
}

TEST(Process, DeleteAtRebootIsRecorded) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("vexil-host-cleanup.exe");
  ASSERT_TRUE(WriteFileText(path, "helper copy"));

  if (Error err = platform::ScheduleDeleteAtReboot(path)) {
    if (!RunningUnderWine() && !Elevated()) GTEST_SKIP() << "needs administrator rights: " << err.Message();
    FAIL() << err.Message();
  }
  // Recorded as the NT path followed by an empty destination; the file itself stays until then.
  auto wide = platform::win32::Utf8ToWide(path);
  ASSERT_TRUE(wide.ok());
  const std::vector<std::wstring> items = pendingRenames();
  bool found = false;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i] == L"\\??\\" + *wide && items[i + 1].empty()) found = true;
  }
  EXPECT_TRUE(found) << "no pending deletion of " << path << " among " << items.size() / 2 << " entries";
  EXPECT_TRUE(platform::PathExists(path));
}

TEST(Executable, PathOfTheRunningProgram) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok()) << exe.error().Message();
  EXPECT_TRUE(platform::IsAbsPath(*exe)) << *exe;
  EXPECT_TRUE(platform::SamePathText(platform::BaseName(*exe), "win32_platform_tests.exe")) << *exe;
  EXPECT_TRUE(platform::PathExists(*exe));

  // A copy under a name outside ASCII reports its own path, as UTF-8.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string copy = dir.Join("vexil-r\xC3\xA9scue-\xE2\x82\xAC.exe");
  std::error_code ec;
  std::filesystem::copy_file(std::filesystem::path(std::u8string(exe->begin(), exe->end())),
                             std::filesystem::path(std::u8string(copy.begin(), copy.end())), ec);
  ASSERT_FALSE(ec) << ec.message();
  platform::SpawnOptions options;
  options.program = copy;
  options.args = {kChildFlag, "exepath", dir.Join("reported")};
  auto child = Child::Spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_EQ(*child->Wait(60s), 0);
  EXPECT_EQ(ReadFileText(dir.Join("reported")), copy);
}

}  // namespace
}  // namespace vexil::win32test
