#include "platform/volumes.hpp"

namespace vexil::platform {

bool PathsHaveDrives() { return false; }

std::vector<std::string> ListVolumes() { return {}; }

}  // namespace vexil::platform
