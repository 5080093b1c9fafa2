#pragma once
// Lets a protected file's owner run it: a copied executable that the service manager or a
// detached helper starts.
//
//   if (Error err = platform::AllowOwnerExecute(installed)) return err;   // after SecureNode
//
// Linux: SecureNode leaves a file at mode 0600, which nobody can execute, root included; this
// adds the owner's execute bit (0700; VerifyNode accepts it). The file is opened without
// following a final symbolic link and changed through that descriptor; anything but a regular
// file is refused. Windows: the protected access list already grants its trustees full control,
// execution included; nothing to do.
#include <string>

#include "base/error.hpp"

namespace vexil::platform {

Error AllowOwnerExecute(const std::string& path);

}  // namespace vexil::platform
