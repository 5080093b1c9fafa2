#include "hostservice/run.hpp"

#include "hostservice/service.hpp"

namespace vexil::hostservice {

Error Run(const platform::ServiceRunFunc& run) { return platform::RunService(kServiceName, run); }

}  // namespace vexil::hostservice
