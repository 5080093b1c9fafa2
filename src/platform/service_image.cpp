#include "platform/service_image.hpp"

namespace vexil::platform {

std::string ServiceCommandProgram(std::string_view commandLine) {
  if (!commandLine.empty() && commandLine.front() == '"') {
    commandLine.remove_prefix(1);
    return std::string(commandLine.substr(0, commandLine.find('"')));
  }
  return std::string(commandLine.substr(0, commandLine.find_first_of(" \t")));
}

}  // namespace vexil::platform
