// The compositions that reach the local service manager. Kept apart from removal.cpp so that the
// "cleanup-host" command links without the service manager.
#include "hostservice/removal.hpp"
#include "platform/executable.hpp"

namespace vexil::hostservice {

Error retireHostService(const std::string& root, const std::string& name) {
  if (Error err = validateHostRoot(root)) return err;
  auto manager = platform::ServiceManager::Connect();
  if (!manager) return manager.error();
  return retireHostService(**manager, root, name);
}

Error Decommission(const std::string& executable, const std::string& root) {
  if (Error err = retireHostService(root, std::string(kHostServiceName))) return err;
  return scheduleRemoval(executable, root, 0);
}

Error PrepareRevocationCleanup(const std::string& root) {
  if (Error err = retireHostService(root, std::string(kHostServiceName))) return err;
  auto executable = platform::ExecutablePath();
  if (!executable) return executable.error();
  const platform::ProcessId supervisor = platform::ParentProcessId();
  // 0 would schedule the removal without waiting for the supervisor at all.
  if (supervisor == 0) return Errorf("open Host supervisor: %w", platform::ErrNoSuchProcess);
  return scheduleRemoval(*executable, root, supervisor);
}

}  // namespace vexil::hostservice
