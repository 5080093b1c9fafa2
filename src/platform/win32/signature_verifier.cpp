#include "platform/signature_verifier.hpp"

#include "platform/authenticode_query.hpp"

namespace vexil::platform {

// The system's Authenticode query, through PowerShell.
Result<std::string> AuthenticodeVerifier::Verify(const std::string& path) { return QueryAuthenticode(path); }

}  // namespace vexil::platform
