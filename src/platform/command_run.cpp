#include "platform/command_run.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/context.hpp"

namespace vexil::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What one output pipe delivered: up to the limit, and whether more came.
struct Collected {
  std::string text;
  bool truncated = false;
};

asio::awaitable<Collected> collect(CommandProcess& proc, bool errStream, std::size_t limit) {
  Collected out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // (Not a conditional expression around co_await: g++ 12 miscompiles that.)
    Result<std::size_t> n = std::size_t{0};
    if (errStream) {
      n = co_await proc.ReadStderr(buf);
    } else {
      n = co_await proc.ReadStdout(buf);
    }
    if (!n) co_return out;
    const std::size_t take = std::min(limit - out.text.size(), *n);
    out.text.append(reinterpret_cast<const char*>(buf.data()), take);
    if (take < *n) out.truncated = true;
  }
}

// What a run ended with; a struct, as a coroutine's completion value must be default-constructible.
struct Outcome {
  Error failure;  // start, time-out or wait
  CommandOutput output;
};

asio::awaitable<Outcome> runToEnd(CommandOptions options, std::chrono::milliseconds timeout,
                                                std::size_t limit) {
  auto ex = co_await asio::this_coro::executor;
  auto started = CommandProcess::Start(ex, options);
  if (!started) co_return Outcome{started.error(), {}};
  std::shared_ptr<CommandProcess> proc = std::move(*started);

  // At the time-out the process group is killed; its pipes then end and the waits below finish
  // on their own.
  struct Watch {
    asio::steady_timer timer;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{asio::steady_timer(ex, timeout)});
  watch->timer.async_wait([watch, proc](boost::system::error_code ec) {
    if (ec) return;
    watch->fired = true;
    proc->Kill();
  });
  auto [out, err, code] = co_await (collect(*proc, false, limit) && collect(*proc, true, limit) && proc->Wait());
  watch->timer.cancel();
  if (watch->fired) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    co_return Outcome{Errorf("%s did not finish within %ds: %w", options.program, seconds, ErrDeadlineExceeded), {}};
  }
  if (!code) co_return Outcome{code.error(), {}};
  co_return Outcome{Error(), CommandOutput{*code, std::move(out.text), std::move(err.text), out.truncated, err.truncated}};
}

}  // namespace

Result<CommandOutput> RunCommand(const CommandOptions& options, std::chrono::milliseconds timeout,
                                 std::size_t outputLimit) {
  asio::io_context io;
  std::optional<Outcome> outcome;
  asio::co_spawn(io, runToEnd(options, timeout, outputLimit), [&](std::exception_ptr failed, Outcome result) {
    if (!failed) outcome = std::move(result);
  });
  io.run();
  if (!outcome) return Errorf("run %s failed unexpectedly", options.program);
  if (outcome->failure) return outcome->failure;
  return std::move(outcome->output);
}

}  // namespace vexil::platform
