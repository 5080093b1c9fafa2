#pragma once
// The SSH global request by which the technician's transport helper proves that a relayed path
// reaches this Host's SSH server. Both executables must use the same name.
#include <string_view>

namespace vexil::relay {

inline constexpr std::string_view kTransportProbeRequest = "transport-probe@vexil.dev";

}  // namespace vexil::relay
