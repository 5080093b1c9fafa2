#include "platform/volumes.hpp"

#include "platform/win32/windows.hpp"

namespace vexil::platform {

bool PathsHaveDrives() { return true; }

std::vector<std::string> ListVolumes() {
  std::vector<std::string> out;
  const DWORD mask = ::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (mask & (DWORD{1} << i)) {
      std::string drive;
      drive.push_back(static_cast<char>('A' + i));
      drive.push_back(':');
      out.push_back(std::move(drive));
    }
  }
  return out;
}

}  // namespace vexil::platform
