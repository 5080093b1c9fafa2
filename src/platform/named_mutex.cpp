#include "platform/named_mutex.hpp"

namespace vexil::platform {

Result<MutexName> parseMutexName(std::string_view name) {
  MutexName parsed;
  std::string_view object = name;
  if (auto slash = name.find('\\'); slash != std::string_view::npos) {
    std::string_view space = name.substr(0, slash);
    if (space == "Global") {
      parsed.global = true;
    } else if (space != "Local") {
      return Errorf("mutex name %q has an unknown namespace", name);
    }
    object = name.substr(slash + 1);
  }
  if (object.empty() || object == "." || object == ".." ||
      object.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Errorf("invalid mutex name %q", name);
  }
  parsed.object = std::string(object);
  return parsed;
}

}  // namespace vexil::platform
