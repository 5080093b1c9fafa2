// vexil-host's command line with a stand-in worker loop, so that the worker's process behaviour
// (standard input, output lines, exit status) can be tested on a real process. The loop is
// chosen by VEXIL_TEST_WORKER_LOOP:
//   "wait"            runs until the worker's context ends, then returns nil;
//   "report-listener" waits until the stop listener has ended, reports whether the context was
//                     still live at that point as an event, and returns nil.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/dispatch.hpp"
#include "app/host/worker.hpp"
#include "platform/executable.hpp"

using namespace vexil;

int main(int argc, char** argv) {
  const char* env = std::getenv("VEXIL_TEST_WORKER_LOOP");
  const std::string_view mode = env ? env : "";
  auto listenerEnded = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = listenerEnded->get_future().share();

  app::WorkerDeps deps = app::DefaultWorkerDeps();
  deps.stopListenerEnded = [listenerEnded] { listenerEnded->set_value(); };
  if (mode == "wait") {
    deps.run = [](Context ctx, enrolledhost::Config) -> boost::asio::awaitable<Error> {
      co_await ctx.Wait();
      co_return Error{};
    };
  } else if (mode == "report-listener") {
    deps.run = [ended](Context ctx, enrolledhost::Config cfg) -> boost::asio::awaitable<Error> {
      ended.wait();
      progress::Fields fields{{"context", ctx.Done() ? "ended" : "live"}};
      cfg.Events->Event("test", "stop listener ended", fields);
      co_return Error{};
    };
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  app::lockedEmitter out(stdout);
  return app::hostMain(platform::ExecutablePath(), args, out, stderr, deps);
}
