#pragma once
// Test helpers for our own client: run a coroutine with a hang guard, dial the test server,
// run a command and collect what it produced.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "net/stream.hpp"
#include "ssh/client.hpp"

namespace vexil::ssh::testing {

// Runs the coroutine on a fresh io_context; false when it did not finish in time or threw.
template <class F>
bool RunCo(F&& make, std::chrono::seconds timeout = std::chrono::seconds(90)) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  io.run_for(timeout);
  return done && !failure;
}

inline boost::asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Dial(std::uint16_t port, ClientConfig config,
                                                                             Context ctx = Context::Background()) {
  auto stream = co_await net::DialTcp(ctx, "127.0.0.1", port);
  if (!stream) co_return stream.error();
  co_return co_await Connect(*stream, std::move(config), ctx);
}

struct CommandResult {
  Error error;
  std::string out;
  std::string err;
  std::optional<std::uint32_t> status;
};

inline boost::asio::awaitable<std::string> ReadAll(std::shared_ptr<Channel> ch, bool fromStderr) {
  std::string text;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    Result<std::size_t> n = std::size_t{0};
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    if (fromStderr) {
      n = co_await ch->ReadStderr(buf);
    } else {
      n = co_await ch->Read(buf);
    }
    if (!n) break;
    text.append(AsText(std::span<const std::uint8_t>(buf).first(*n)));
  }
  co_return text;
}

// Runs command on a new session channel, sending input and then EOF.
inline boost::asio::awaitable<CommandResult> RunCommand(ClientConnection& conn, std::string command,
                                                        std::string input = "") {
  using namespace boost::asio::experimental::awaitable_operators;
  CommandResult result;
  auto ch = co_await conn.OpenSession();
  if (!ch) {
    result.error = ch.error();
    co_return result;
  }
  Error execErr = co_await (*ch)->Exec(command);
  if (execErr) {
    result.error = execErr;
    co_return result;
  }
  auto send = [](std::shared_ptr<Channel> c, std::string data) -> boost::asio::awaitable<bool> {
    if (!data.empty()) (void)co_await c->Write(AsBytes(data));
    Error e = co_await c->SendEOF();
    co_return !e;
  };
  auto [out, err, sent] = co_await (ReadAll(*ch, false) && ReadAll(*ch, true) && send(*ch, std::move(input)));
  (void)sent;
  co_await (*ch)->WaitClosed();
  result.out = std::move(out);
  result.err = std::move(err);
  result.status = (*ch)->ExitStatus();
  co_return result;
}

}  // namespace vexil::ssh::testing
