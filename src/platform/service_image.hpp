#pragma once
// Whether a program file is the one a registered system service runs. A program that another
// process is about to start with administrator rights is trusted only when an administrator
// registered it as the service's image.
//
//   if (Error err = platform::VerifyServiceImage("VexilHost", exe)) { /* do not run exe */ }
//
// Windows: the service control manager's configuration of the service (QueryServiceConfigW). Its
// binary path is a command line; its program (the text inside the leading quotation marks, or up
// to the first blank when unquoted, the way CreateProcess reads it) must name `program`, both
// cleaned and compared without regard to letter case. Errors: "service %s is not registered"
// (ERROR_SERVICE_DOES_NOT_EXIST), "query service %s: %w", "%s is not the image of service %s".
//
// Linux: there is no registry of service images apart from the file system. The unit file and the
// executable are only as trustworthy as the directories that hold them, which the protected-node
// guards check (root-owned, no access for group or others); this check has nothing to add there,
// and succeeds.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::platform {

Error VerifyServiceImage(const std::string& service, const std::string& program);

// The program of a service's binary path: the quoted first element, or the text up to the first
// space or tab when it is not quoted.
std::string ServiceCommandProgram(std::string_view commandLine);

}  // namespace vexil::platform
