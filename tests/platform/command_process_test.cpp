// CommandProcess's standard input: the null device by default, or a pipe written on the loop.
#include <gtest/gtest.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/command_process.hpp"

namespace vexil::platform {
namespace {

namespace asio = boost::asio;

struct Outcome {
  Error write;
  std::string out;
  Result<int> code = Errorf("not waited");
};

// Starts `script` under /bin/sh, writes `input` (unless empty) and closes the input, reads the
// output to its end and waits.
Outcome run(const std::string& script, bool pipeStdin, const std::string& input) {
  asio::io_context io;
  CommandOptions options{.program = "/bin/sh", .args = {"-c", script}};
  options.pipeStdin = pipeStdin;
  auto proc = CommandProcess::Start(io.get_executor(), options);
  EXPECT_TRUE(proc.ok()) << proc.error().Message();
  Outcome o;
  if (!proc) return o;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (!input.empty()) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      o.write = co_await (*proc)->WriteStdin(bytes);
    }
    (*proc)->CloseStdin();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*proc)->ReadStdout(buf);
      if (!n) break;
      o.out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    o.code = co_await (*proc)->Wait();
  }, asio::detached);
  io.run();
  return o;
}

TEST(CommandProcess, StandardInputThroughAPipe) {
  // More than a pipe holds: the write waits for the child to read.
  const std::string big(3 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::string script;
    bool pipe;
    std::string input;
    std::string wantOut;
    std::string wantWrite;
  };
  const Case cases[] = {
      {"echoed", "cat", true, "stop\n", "stop\n", ""},
      {"larger than the pipe", "wc -c", true, big, std::to_string(big.size()) + "\n", ""},
      {"closed without input: the child reads the end", "cat; echo end", true, "", "end\n", ""},
      {"no pipe: the null device", "cat; echo end", false, "x", "end\n", "process standard input is closed"},
      // The reader is gone: the write fails, and this process is not ended by SIGPIPE.
      {"the child closed its input", "exec 0<&-; sleep 0.2; echo done", true, big, "done\n",
       "write process input: broken pipe"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.script, c.pipe, c.input);
    EXPECT_EQ(o.write.Message().substr(0, c.wantWrite.size()), c.wantWrite) << c.name;
    EXPECT_EQ(o.write.ok(), c.wantWrite.empty()) << c.name;
    EXPECT_EQ(o.out.substr(o.out.find_first_not_of(' ')), c.wantOut) << c.name;
    ASSERT_TRUE(o.code.ok()) << c.name;
    EXPECT_EQ(*o.code, 0) << c.name;
  }
}

}  // namespace
}  // namespace vexil::platform
