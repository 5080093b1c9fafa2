#include "platform/signature_verifier.hpp"

#include "platform/appended_signature.hpp"

namespace vexil::platform {

// Linux executables carry their signature appended, in the layout of signed kernel modules.
Result<std::string> AuthenticodeVerifier::Verify(const std::string& path) { return VerifyAppendedSignature(path); }

}  // namespace vexil::platform
