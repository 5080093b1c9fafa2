// vexil-transport-helper: the technician side of the relay. Tools on the technician's machine
// start it and talk to it with JSON messages on standard input and output; with the single
// argument "-probe" it proves the relay path to a device instead.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "net/tls.hpp"
#include "platform/interrupt.hpp"
#include "platform/std_streams.hpp"
#include "platform/trust_store.hpp"
#include "techhelper/probe.hpp"
#include "techhelper/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexil;

constexpr std::string_view kProbeFailed = "vexil transport probe failed\n";
// After the work has ended, closing handshakes still under way get this long.
constexpr auto kDrain = std::chrono::seconds(2);

}  // namespace

int main(int argc, char** argv) {
  const bool probe = argc == 2 && std::string_view(argv[1]) == "-probe";
  // The Bridge is verified against the system's trusted authorities (Windows keeps them in its
  // certificate stores, which OpenSSL does not read).
  net::SetTrustStoreLoader(platform::AddSystemTrustRoots);

  asio::io_context io(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  platform::InterruptWatcher interrupts(io.get_executor());
  bool done = false;
  Error result;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (co_await interrupts.Wait()) cancel();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (probe) {
          result = co_await techhelper::Probe(ctx, platform::ReadStdin, platform::WriteStdout);
        } else {
          result = co_await techhelper::Run(ctx, platform::ReadStdin, platform::WriteStdout);
        }
        done = true;
        interrupts.Cancel();
      },
      asio::detached);
  while (!done && io.run_one() > 0) {
  }
  io.run_for(kDrain);
  cancel();

  if (!result) return 0;
  if (probe) {
    (void)platform::WriteStderr(AsBytes(kProbeFailed));
  } else {
    const std::string line = "vexil-transport-helper: " + result.Message() + "\n";
    (void)platform::WriteStderr(AsBytes(line));
  }
  return 1;
}
