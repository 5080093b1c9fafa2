#include "platform/signature_verifier.hpp"

namespace vexil::platform {

Result<std::string> signerFromStatus(std::string_view status, std::string subject) {
  if (status == kSignatureValid && !subject.empty()) return subject;
  return Errorf("Authenticode status is %s", status);
}

}  // namespace vexil::platform
