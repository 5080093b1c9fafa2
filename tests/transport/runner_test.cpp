// Command runners: the PowerShell argument builder, and real processes through the shell and a
// stand-in for PowerShell.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client_util.hpp"
#include "process_gone.hpp"
#include "test_util.hpp"
#include "transport/runner.hpp"

namespace vexil::transport {
namespace {

namespace asio = boost::asio;
using ssh::testing::RunCo;
using testing::ProcessGone;
using ssh::testing::TempDir;

struct Captured {
  RunResult result;
  std::string out;
  std::string err;
};

OutputWriter collector(std::string& into) {
  return [&into](std::span<const std::uint8_t> data) -> asio::awaitable<Error> {
    into.append(AsText(data));
    co_return Error();
  };
}

Captured run(CommandRunner& runner, std::string command, Context ctx = Context::Background()) {
  Captured c;
  EXPECT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    c.result = co_await runner.Run(ctx, command, collector(c.out), collector(c.err));
  }));
  return c;
}

TEST(EncodeCommandTest, Utf16LittleEndianInStandardBase64) {
  struct Case {
    std::string command;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"dir", "ZABpAHIA"},
      // Non-ASCII in the basic plane, and a character outside it as a surrogate pair.
      {"Write-Output 'é'", "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAnAOkAJwA="},
      {"\xF0\x9F\x98\x80", "PdgA3g=="},
      // Invalid UTF-8 becomes U+FFFD, one per bad byte.
      {"a\xFF" "b", "YQD9/2IA"},
      {"\xE2\x82", "/f/9/w=="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCommand(c.command), c.encoded) << c.command;

  EXPECT_EQ(PowerShellArguments("dir"),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand", "ZABpAHIA"}));
}

TEST(ShellRunnerTest, OutputStreamsAndExitCodes) {
  ShellRunner runner;
  auto ok = run(runner, "echo out; echo err >&2");
  EXPECT_EQ(ok.result.exitCode, 0);
  EXPECT_FALSE(ok.result.err);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  auto three = run(runner, "exit 3");
  EXPECT_EQ(three.result.exitCode, 3);
  EXPECT_FALSE(three.result.err);

  auto empty = run(runner, "");
  EXPECT_EQ(empty.result.exitCode, 1);
  EXPECT_EQ(empty.result.err.Message(), "command is empty");

  // Large output on both streams at once never deadlocks the pipes.
  auto big = run(runner, "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2");
  EXPECT_EQ(big.out.size(), 3000000u);
  EXPECT_EQ(big.err.size(), 2000000u);

}

// A program left running in the background that keeps the command's output pipes open, waits
// until `go` exists (two minutes at most) and then creates `marker`.
std::string leftRunning(const std::string& go, const std::string& marker) {
  return "(i=0; until [ -e " + go + " ] || [ $i -ge 2400 ]; do sleep 0.05; i=$((i+1)); done; touch " + marker +
         ") &";
}

bool appears(const std::string& path) {
  for (int i = 0; i < 2400; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(ShellRunnerTest, ProgramsTheCommandLeavesRunningOutliveItWithoutHoldingItsOutput) {
  TempDir dir;
  const std::string go = dir.File("go");
  const std::string marker = dir.File("marker");
  ShellRunner runner;
  // The program holds both pipes; the command ends with its own status all the same.
  auto r = run(runner, leftRunning(go, marker) + " echo started; echo err >&2; exit 7");
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.result.exitCode, 7);
  EXPECT_FALSE(r.result.err);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // ... and the program is still there to do its work.
  ssh::testing::WriteFile(go, "");
  EXPECT_TRUE(appears(marker));
}

TEST(ShellRunnerTest, ASlowReaderGetsAllTheOutputOfACommandThatHasExited) {
  // The first write stands for a client that takes its time; meanwhile the command writes the
  // rest and exits, leaving a program that holds the pipes. What the command wrote still
  // arrives, however long the client took.
  TempDir dir;
  const std::string go = dir.File("go");
  ShellRunner runner;
  std::string out;
  RunResult result;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    OutputWriter slow = [&, ex](std::span<const std::uint8_t> data) -> asio::awaitable<Error> {
      if (out.empty()) {
        asio::steady_timer timer(ex, std::chrono::seconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      out.append(AsText(data));
      co_return Error();
    };
    result = co_await runner.Run(Context::Background(),
                                 leftRunning(go, dir.File("marker")) + " printf first; sleep 0.2; printf ' second'",
                                 slow, collector(out));
  }));
  ssh::testing::WriteFile(go, "");
  EXPECT_EQ(out, "first second");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ShellRunnerTest, EndingTheContextKillsTheWholeGroup) {
  TempDir dir;
  ShellRunner runner;
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string pids = dir.File("pids");
  std::string out;
  RunResult result;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Cancel once the command has written its process ids.
    OutputWriter watch = [&, ex](std::span<const std::uint8_t> data) -> asio::awaitable<Error> {
      out.append(AsText(data));
      if (out.find("ready") != std::string::npos) cancel();
      co_return Error();
    };
    result = co_await runner.Run(ctx, "sleep 300 & echo $$ $! > " + pids + "; echo ready; wait", watch, collector(out));
  }));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(Is(result.err, ErrCanceled)) << result.err.Message();
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(ProcessGone(shell));
  EXPECT_TRUE(ProcessGone(sleeper));
}

TEST(PowerShellRunnerTest, PassesTheEncodedCommandToTheExecutable) {
  // A stand-in for PowerShell that decodes its -EncodedCommand, prints it and exits with the
  // code the command names.
  TempDir dir;
  const std::string fake = dir.File("powershell");
  ssh::testing::WriteFile(fake,
                          "#!/usr/bin/env python3\n"
                          "import base64, sys\n"
                          "args = sys.argv[1:]\n"
                          "assert args[:6] == ['-NoLogo', '-NoProfile', '-NonInteractive', '-ExecutionPolicy', "
                          "'Bypass', '-EncodedCommand'], args\n"
                          "text = base64.b64decode(args[6]).decode('utf-16-le')\n"
                          "sys.stdout.buffer.write(text.encode('utf-8'))\n"
                          "sys.exit(int(text.split()[-1]))\n",
                          0700);
  PowerShellRunner runner;
  runner.Executable = fake;
  auto r = run(runner, "Write-Output 'Grüße 😀' 4");
  EXPECT_EQ(r.out, "Write-Output 'Grüße 😀' 4");
  EXPECT_EQ(r.result.exitCode, 4);
  EXPECT_FALSE(r.result.err);

  auto empty = run(runner, "");
  EXPECT_EQ(empty.result.err.Message(), "command is empty");

  PowerShellRunner missing;
  missing.Executable = dir.File("no-such-powershell");
  auto m = run(missing, "dir");
  EXPECT_EQ(m.result.exitCode, 1);
  EXPECT_EQ(m.result.err.Message().rfind("run " + missing.Executable + ": start ", 0), 0u) << m.result.err.Message();
}

}  // namespace
}  // namespace vexil::transport
