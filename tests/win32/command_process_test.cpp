// Commands with piped output read on the event loop (named pipes with overlapped reads, a job
// object, hidden window), as the SSH session services run technician commands.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>

#include "platform/command_process.hpp"
#include "platform/file_io.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::CommandOptions;
using platform::CommandProcess;

struct Outcome {
  Error startError;
  std::string out;
  std::string err;
  Error readError;
  int code = -1;
  Error waitError;
};

// Starts the command, reads both streams to their ends, then waits; everything bounded by 60 s.
asio::awaitable<void> collect(CommandProcess& p, bool stdoutStream, std::string& into, Error& error) {
  std::uint8_t buffer[512];
  for (;;) {
    // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
    auto read = stdoutStream ? p.ReadStdout(buffer) : p.ReadStderr(buffer);
    auto n = co_await std::move(read);
    if (!n) {
      if (!Is(n.error(), platform::ErrPipeEnded)) error = n.error();
      co_return;
    }
    into.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// With `input`, the options ask for an input pipe: the input is written and the pipe closed first.
Outcome run(const CommandOptions& options, bool killFirst = false, const std::string* input = nullptr) {
  asio::io_context io;
  Outcome o;
  auto proc = CommandProcess::Start(io.get_executor(), options);
  if (!proc) {
    o.startError = proc.error();
    return o;
  }
  if (killFirst) (*proc)->Kill();
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (input != nullptr) {
          std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input->data()), input->size());
          Error written = co_await (*proc)->WriteStdin(bytes);
          if (written) o.readError = written;
          (*proc)->CloseStdin();
        }
        co_await collect(**proc, true, o.out, o.readError);
        co_await collect(**proc, false, o.err, o.readError);
        auto code = co_await (*proc)->Wait();
        if (code) {
          o.code = *code;
        } else {
          o.waitError = code.error();
        }
      },
      asio::use_future);
  io.run_for(60s);
  if (done.wait_for(0s) != std::future_status::ready) o.waitError = Error::New("command did not finish in 60 s");
  return o;
}

CommandOptions self(const std::string& mode, const std::vector<std::string>& args = {}) {
  CommandOptions options;
  options.program = SelfPath();
  options.args = {kChildFlag, mode};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

TEST(CommandProcess, OutputStreamsAndExitCode) {
  Outcome o = run(self("output"));
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_FALSE(o.readError) << o.readError.Message();
  EXPECT_FALSE(o.waitError) << o.waitError.Message();
  EXPECT_EQ(o.out, "out\n");  // binary streams: no "\r\n"
  EXPECT_EQ(o.err, "err\n");
  EXPECT_EQ(o.code, 3);
}

TEST(CommandProcess, StandardInputIsTheNullDevice) {
  Outcome o = run(self("stdin"));
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_EQ(o.out, "0");
  EXPECT_EQ(o.code, 0);
}

TEST(CommandProcess, StandardInputThroughAPipe) {
  // More than the pipe's buffer: the write waits for the child to read.
  const std::string input(300 * 1024, 'x');
  CommandOptions options = self("stdin");
  options.pipeStdin = true;
  Outcome o = run(options, false, &input);
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_FALSE(o.readError) << o.readError.Message();
  EXPECT_EQ(o.out, std::to_string(input.size()));
  EXPECT_EQ(o.code, 0);
}

TEST(CommandProcess, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  CommandOptions env = self("env", {"VEXIL_COMMAND_TEST"});
  env.env = {"VEXIL_COMMAND_TEST=given value"};
  if (auto root = platform::LookupEnv("SystemRoot")) env.env.push_back("SystemRoot=" + *root);
  Outcome o = run(env);
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_EQ(o.out, "given value");

  // Without an environment of its own the child gets this process's.
  o = run(self("env", {"VEXIL_COMMAND_TEST"}));
  EXPECT_EQ(o.out, "<unset>");

  CommandOptions cwd = self("cwd");
  cwd.dir = dir.path();
  o = run(cwd);
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_TRUE(platform::SamePathText(o.out, dir.path())) << o.out << " vs " << dir.path();
}

TEST(CommandProcess, KillEndsTheCommand) {
  Outcome o = run(self("sleep"), /*killFirst=*/true);
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_FALSE(o.waitError) << o.waitError.Message();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
}

TEST(CommandProcess, BareNamesComeFromPath) {
  // cmd.exe from the system directory on PATH, ".exe" added to the bare name.
  CommandOptions options;
  options.program = "cmd";
  options.args = {"/c", "echo vexil& exit 4"};
  Outcome o = run(options);
  ASSERT_FALSE(o.startError) << o.startError.Message();
  EXPECT_EQ(o.out, "vexil\r\n");
  EXPECT_EQ(o.code, 4);

  options.program = "vexil-no-such-program";
  o = run(options);
  ASSERT_TRUE(o.startError);
  EXPECT_EQ(o.startError.Message(),
            "start vexil-no-such-program: executable file \"vexil-no-such-program\" not found in PATH");
}

}  // namespace
}  // namespace vexil::win32test
