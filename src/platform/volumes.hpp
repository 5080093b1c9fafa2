#pragma once
// The roots of the local file system, for file servers that show them to a remote client.
//
//   if (PathsHaveDrives()) for (const std::string& d : ListVolumes()) ...   // "C:", "D:"
#include <string>
#include <vector>

namespace vexil::platform {

// True where native absolute paths start with a drive ("C:\", Windows); false where the file
// system has one root ("/").
bool PathsHaveDrives();

// The drives present, in letter order ("C:", "D:", ...). Empty where the file system has one
// root.
std::vector<std::string> ListVolumes();

}  // namespace vexil::platform
