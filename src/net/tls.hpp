#pragma once
// TLS settings for every outgoing connection: TLS 1.2 or newer, the peer's certificate verified
// against the default trust locations (SSL_CERT_FILE / SSL_CERT_DIR are honoured, which is how
// tests trust their own CA), and the host name (DNS name or IP literal) checked per connection.
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;
struct x509_store_st;

namespace vexil::net {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A new client context. Reads the trust locations now.
Result<TlsContextPtr> NewClientTlsContext();

// The process-wide client context, created on first use (later changes to SSL_CERT_FILE are not
// seen). Clients use it when they are not given a context of their own.
Result<TlsContextPtr> DefaultClientTlsContext();

// Extra trust roots for platforms whose system store OpenSSL does not read (Windows): called for
// every new client context after the default locations are loaded. Set once at start-up, before
// the first connection.
using TrustStoreLoader = std::function<Error(x509_store_st* store)>;
void SetTrustStoreLoader(TrustStoreLoader loader);

// Per-connection settings on a client SSL object: SNI for DNS names, and the name or address the
// certificate must match. `host` is a DNS name or an IP literal without brackets.
Error ConfigureClientConnection(ssl_st* ssl, std::string_view host);

// Go-style text for a failed client handshake: certificate problems read
// "tls: failed to verify certificate: x509: ...".
std::string DescribeHandshakeFailure(ssl_st* ssl, std::string_view fallback);

}  // namespace vexil::net
