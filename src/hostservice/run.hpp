#pragma once
// The Host service's runner: the "service" and "run" commands hand their run function here.
//
//   Error err = hostservice::Run([&](const Context& ctx) { return supervise(ctx); });
//
// Started by the service manager (Windows: the service control manager; Linux: systemd, which
// sets NOTIFY_SOCKET), the function runs as the service "VexilHost": a stop request cancels its
// context and gives it 30 seconds; the service then stops with 0 (nil), the service-specific
// exit code 1 (an error) or 2 (no result in time). From a console it runs in the foreground with a
// context that never ends, and its result is returned.
#include "base/error.hpp"
#include "platform/service_manager.hpp"

namespace vexil::hostservice {

Error Run(const platform::ServiceRunFunc& run);

}  // namespace vexil::hostservice
