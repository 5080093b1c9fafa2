#include "platform/command_line_split.hpp"

namespace vexil::platform {

Result<std::vector<std::string>> SplitServiceCommandLine(std::string_view commandLine) {
  return splitUnitCommandLine(commandLine);
}

}  // namespace vexil::platform
