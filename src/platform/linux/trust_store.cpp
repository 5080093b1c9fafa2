#include "platform/trust_store.hpp"

namespace vexil::platform {

// OpenSSL's default verify locations are this system's trust store; there is nothing to add.
Error AddSystemTrustRoots(x509_store_st* /*store*/) { return {}; }

}  // namespace vexil::platform
