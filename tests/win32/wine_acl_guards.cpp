// The access-list guards of the copy of vexil-host.exe that the Wine Rescue session test runs
// (target vexil-host-wine-acl): linked ahead of the platform library, they take the place of the
// real SecureNode and VerifyNode. Wine derives a file's access list from its Unix mode bits and
// keeps nothing else, so the protected list the real guards apply can never be read back there.
// These only check what Wine can show: the node exists and is not a link or other reparse point.
// The shipped vexil-host.exe never contains this file.
#include <string>

#include "platform/protected_node.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/windows.hpp"

namespace vexil::platform {

namespace {

Error plainNode(const std::string& path) {
  auto wide = win32::Utf8ToWide(path);
  if (!wide) return Errorf("read acl of %s: %w", path, wide.error());
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Errorf("read acl of %s: %w", path, win32::LastError());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Errorf("%s is a reparse point", path);
  return {};
}

}  // namespace

Error SecureNode(const std::string& path) { return plainNode(path); }
Error VerifyNode(const std::string& path) { return plainNode(path); }

}  // namespace vexil::platform
