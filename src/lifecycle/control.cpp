#include "lifecycle/control.hpp"

namespace vexil::lifecycle {

std::string sessionMutexName(std::string_view mutexNamespace, std::string_view sessionCode) {
  std::string name(mutexNamespace.empty() ? kDefaultMutexNamespace : mutexNamespace);
  name += kSessionMutexPrefix;
  name += sessionCode;
  return name;
}

Result<std::unique_ptr<WindowsControl>> NewWindowsControl(std::string_view mutexNamespace,
                                                          std::string_view sessionCode) {
  auto mutex = platform::NamedMutex::Create(sessionMutexName(mutexNamespace, sessionCode));
  if (!mutex) return Errorf("create session mutex: %w", mutex.error());
  return std::make_unique<WindowsControl>(std::move(*mutex));
}

}  // namespace vexil::lifecycle
