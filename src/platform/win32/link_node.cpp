#include "platform/link_node.hpp"

#include "platform/file_io.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

Result<bool> IsLinkNode(const std::string& path) {
  auto wide = win32::Utf8ToWide(path);
  if (!wide) return Errorf("inspect %s: %w", path, wide.error());
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
      return Errorf("inspect %s: %w", path, ErrNotExist);
    }
    return Errorf("inspect %s: %w", path, win32::WindowsError(code));
  }
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace vexil::platform
