#pragma once
// The certificate authorities this machine trusts, added to an OpenSSL certificate store so that
// TLS clients verify servers against them.
//
//   net::SetTrustStoreLoader(platform::AddSystemTrustRoots);   // once, at start-up
//
// Windows: OpenSSL reads no certificate from the system, so every certificate of the system
// stores "ROOT" (trust anchors) and "CA" (intermediate authorities, for servers that send an
// incomplete chain) of the current account is added; on Windows those stores also show the
// local machine's certificates. A store that cannot be opened or read is an error: the
// connection then fails rather than go on with fewer roots than the system has. A certificate
// OpenSSL cannot decode is passed over (it could not anchor a chain OpenSSL builds either).
// Linux: nothing to add. OpenSSL's default locations (and SSL_CERT_FILE / SSL_CERT_DIR) are the
// system's trust store, and the TLS context has loaded them already.
#include "base/error.hpp"

struct x509_store_st;

namespace vexil::platform {

// Adds the system's trusted certificates to `store`. Duplicates of certificates already there
// are harmless.
Error AddSystemTrustRoots(x509_store_st* store);

}  // namespace vexil::platform
