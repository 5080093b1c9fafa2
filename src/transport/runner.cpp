#include "transport/runner.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/encoding.hpp"
#include "base/utf16.hpp"
#include "platform/command_process.hpp"

namespace vexil::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kPumpBuffer = 64 * 1024;
constexpr auto kOutputDrain = std::chrono::seconds(1);
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr auto kDrainTick = std::chrono::milliseconds(50);

// One run's state shared by its output pumps, its exit waiter and its context watcher.
struct RunState {
  bool exited = false;          // the command itself has exited (not what it left running)
  bool killed = false;          // its context ended while it ran: its group was killed
  int writing = 0;              // pumps now waiting for the peer to take output
  std::size_t afterExit[2]{};  // bytes read from standard output and error since the exit
  std::optional<Result<int>> code;
};

// Copies one output pipe to its writer. A writer that fails gets nothing more, but the pipe is
// still drained so that the command never blocks on it; a command still running is ended then.
asio::awaitable<void> pump(platform::CommandProcess& proc, bool errStream, const OutputWriter& writer,
                           RunState& state) {
  std::vector<std::uint8_t> buffer(kPumpBuffer);
  bool writing = static_cast<bool>(writer);
  for (;;) {
    // (Not a conditional expression around co_await: g++ 12 miscompiles that.)
    Result<std::size_t> n = std::size_t{0};
    if (errStream) {
      n = co_await proc.ReadStderr(buffer);
    } else {
      n = co_await proc.ReadStdout(buffer);
    }
    if (!n) co_return;
    if (state.exited) state.afterExit[errStream ? 1 : 0] += *n;
    if (!writing) continue;
    // (Writers return their failures, cancellation included: nothing skips the decrement.)
    ++state.writing;
    Error err = co_await writer(std::span<const std::uint8_t>(buffer.data(), *n));
    --state.writing;
    if (err) {
      writing = false;
      if (!state.exited) proc.Kill();
    }
  }
}

// Waits for the command to exit, then gives its output a short drain: what it wrote before
// exiting is still in the pipes, but a program it left running may hold them open for ever.
// The drain ends after kOutputDrain spent waiting for the pipes (time in which a pump waits
// for the peer to take output does not count, so a slow client loses nothing the command
// wrote), after kDrainLimit bytes on one stream (a program that keeps writing), or when the
// context ends. Ended pipes end it sooner: the pumps then finish first.
asio::awaitable<void> waitAndDrain(platform::CommandProcess& proc, const Context& ctx, RunState& state) {
  state.code = co_await proc.Wait();
  if (!*state.code) co_return;
  state.exited = true;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::chrono::steady_clock::duration waited{};
  while (waited < kOutputDrain && state.afterExit[0] <= kDrainLimit && state.afterExit[1] <= kDrainLimit &&
         !ctx.Done()) {
    tick.expires_after(kDrainTick);
    auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (state.writing == 0) waited += kDrainTick;
  }
}

asio::awaitable<RunResult> runProcess(Context ctx, platform::CommandOptions options, const OutputWriter& out,
                                      const OutputWriter& err) {
  auto ex = co_await asio::this_coro::executor;
  auto started = platform::CommandProcess::Start(ex, options);
  if (!started) co_return RunResult{1, Errorf("run %s: %w", options.program, started.error())};
  std::shared_ptr<platform::CommandProcess> proc = std::move(*started);
  auto state = std::make_shared<RunState>();
  // The context ending kills the command with everything it started; once the command has
  // exited, what it left running is no longer ours to end.
  std::weak_ptr<platform::CommandProcess> weak = proc;
  std::weak_ptr<RunState> weakState = state;
  auto registration = ctx.OnDone([ex, weak, weakState] {
    asio::post(ex, [weak, weakState] {
      auto p = weak.lock();
      auto s = weakState.lock();
      if (!p || !s || s->exited) return;
      s->killed = true;
      p->Kill();
    });
  });
  co_await ((pump(*proc, false, out, *state) && pump(*proc, true, err, *state)) || waitAndDrain(*proc, ctx, *state));
  // Both pipes can end before the command exits (it closed them, or it just has not been seen
  // to exit yet): the waiter was cancelled then.
  if (!state->code || !*state->code) state->code = co_await proc->Wait();
  registration.Reset();
  const Result<int>& code = *state->code;
  if (!code) co_return RunResult{1, Errorf("run %s: %w", options.program, code.error())};
  if (state->killed) co_return RunResult{1, Errorf("run %s: %w", options.program, ctx.Err())};
  co_return RunResult{*code, {}};
}

}  // namespace

std::string EncodeCommand(const std::string& command) { return encoding::Base64Std(encoding::Utf16LE(command)); }

std::vector<std::string> PowerShellArguments(const std::string& command) {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          EncodeCommand(command)};
}

asio::awaitable<RunResult> PowerShellRunner::Run(Context ctx, std::string command, OutputWriter stdoutWriter,
                                                 OutputWriter stderrWriter) {
  if (command.empty()) co_return RunResult{1, Error::New("command is empty")};
  platform::CommandOptions options;
  options.program = Executable.empty() ? "powershell.exe" : Executable;
  options.args = Arguments ? Arguments(command) : PowerShellArguments(command);
  options.dir = Dir;
  options.env = Env;
  co_return co_await runProcess(std::move(ctx), std::move(options), stdoutWriter, stderrWriter);
}

asio::awaitable<RunResult> ShellRunner::Run(Context ctx, std::string command, OutputWriter stdoutWriter,
                                            OutputWriter stderrWriter) {
  if (command.empty()) co_return RunResult{1, Error::New("command is empty")};
  platform::CommandOptions options;
  options.program = Shell;
  options.args = {"-c", std::move(command)};
  co_return co_await runProcess(std::move(ctx), std::move(options), stdoutWriter, stderrWriter);
}

std::shared_ptr<CommandRunner> NewDefaultRunner() {
  if (build::kWindowsTarget) {
    auto runner = std::make_shared<PowerShellRunner>();
    runner->Executable = "powershell.exe";
    return runner;
  }
  return std::make_shared<ShellRunner>();
}

}  // namespace vexil::transport
