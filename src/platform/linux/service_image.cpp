#include "platform/service_image.hpp"

namespace vexil::platform {

// See the header: on Linux the protected-node guards are the whole check.
Error VerifyServiceImage(const std::string&, const std::string&) { return {}; }

}  // namespace vexil::platform
