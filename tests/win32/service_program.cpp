// The service of the service manager tests: RunService with a run function chosen by the first
// argument, reporting what it sees through files in the directory of the second.
//
//   win32_service_program <mode> <dir> <service name>
//
//   stop-nil      waits for the context to end, returns nil              → stopped, exit code 0
//   stop-error    waits for the context to end, returns an error         → service-specific 1
//   stop-hang     never returns (the stop wait is one second)            → service-specific 2
//   return-nil    returns nil at once                                    → stopped, exit code 0
//   return-error  returns an error at once                               → service-specific 1
//
//   <dir>\run       "service" or "foreground" (StartedByServiceManager) when the run function starts
//   <dir>\stopping  the context's error text once it has ended
//
// Run from a console (no service manager), RunService calls the run function at once and this
// program exits 0 for nil, 1 for an error (its text on standard error), 13 for bad arguments.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/service_manager.hpp"
#include "support.hpp"

namespace {

using namespace vexil;
using namespace std::chrono_literals;

constexpr int kUsage = 13;

Error waitForEnd(const Context& ctx, const std::string& dir) {
  while (!ctx.Done()) std::this_thread::sleep_for(10ms);
  if (!win32test::WriteFileText(platform::JoinPath({dir, "stopping"}), ctx.Err().Message())) {
    return Error::New("cannot write the stopping marker");
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return kUsage;
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const std::string name = argv[3];
  if (mode != "stop-nil" && mode != "stop-error" && mode != "stop-hang" && mode != "return-nil" &&
      mode != "return-error") {
    return kUsage;
  }

  platform::RunServiceOptions options;
  if (mode == "stop-hang") options.stopWait = 1s;
  Error err = platform::RunService(
      name,
      [&](const Context& ctx) -> Error {
        auto started = platform::StartedByServiceManager();
        const std::string how = !started ? "error: " + started.error().Message() : *started ? "service" : "foreground";
        if (!win32test::WriteFileText(platform::JoinPath({dir, "run"}), how)) {
          return Error::New("cannot write the run marker");
        }
        if (mode == "return-nil") return {};
        if (mode == "return-error") return Error::New("the run function failed at once");
        if (Error marker = waitForEnd(ctx, dir)) return marker;
        if (mode == "stop-error") return Error::New("the run function failed at its stop");
        if (mode == "stop-hang") {
          for (;;) std::this_thread::sleep_for(1h);
        }
        return {};
      },
      options);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
