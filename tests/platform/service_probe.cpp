// A small service for the service manager tests: it runs its run function through RunService and
// behaves as VEXIL_PROBE_MODE says.
//   wait          wait for the stop request, return nil                  (service exit 0)
//   fail          return an error at once                                (service exit 1)
//   fail-on-stop  wait for the stop request, return an error             (service exit 1)
//   hang          never return, whatever the context says                (service exit 2)
//   report        print what the context is like, return an error; from a console the probe then
//                 prints "returned: <text>" and exits 3
// VEXIL_PROBE_STOP_WAIT_MS shortens the stop wait. The arguments are printed first, one line.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/service_manager.hpp"

using namespace vexil;

namespace {

void waitForEnd(const Context& ctx) {
  std::promise<void> ended;
  auto registration = ctx.OnDone([&] { ended.set_value(); });
  ended.get_future().wait();
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  std::printf("args: %s\n", args.c_str());
  std::fflush(stdout);
  const char* modeText = std::getenv("VEXIL_PROBE_MODE");
  const std::string mode = modeText ? modeText : "wait";
  platform::RunServiceOptions options;
  if (const char* wait = std::getenv("VEXIL_PROBE_STOP_WAIT_MS")) options.stopWait = std::chrono::milliseconds(std::atoi(wait));

  Error err = platform::RunService("VexilProbe", [&](const Context& ctx) -> Error {
    if (mode == "fail") return Error::New("probe failed");
    if (mode == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (mode == "report") {
      std::printf("context: done=%d err=%s deadline=%d\n", ctx.Done() ? 1 : 0, ctx.Err().Message().c_str(),
                  ctx.Deadline().has_value() ? 1 : 0);
      std::fflush(stdout);
      return Error::New("probe reported");
    }
    waitForEnd(ctx);
    if (mode == "fail-on-stop") return Errorf("probe failed after stop: %w", ctx.Err());
    return {};
  }, options);
  std::printf("returned: %s\n", err ? err.Message().c_str() : "nil");
  return 3;
}
