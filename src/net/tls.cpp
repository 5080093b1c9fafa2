#include "net/tls.hpp"

#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vexil::net {

namespace ssl = boost::asio::ssl;

namespace {

std::mutex g_mu;  // guards g_loader
TrustStoreLoader g_loader;
std::mutex g_default_mu;  // guards g_default
TlsContextPtr g_default;

}  // namespace

void SetTrustStoreLoader(TrustStoreLoader loader) {
  std::lock_guard lock(g_mu);
  g_loader = std::move(loader);
}

Result<TlsContextPtr> NewClientTlsContext() {
  boost::system::error_code ec;
  TlsContextPtr ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Errorf("create TLS client context: %s", e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return Errorf("create TLS client context: cannot require TLS 1.2");
  }
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression,
                   ec);
  if (ec) return Errorf("create TLS client context: %s", ec.message());
  ctx->set_default_verify_paths(ec);
  if (ec) return Errorf("load default TLS trust locations: %s", ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Errorf("create TLS client context: %s", ec.message());
  TrustStoreLoader loader;
  {
    std::lock_guard lock(g_mu);
    loader = g_loader;
  }
  if (loader) {
    if (Error err = loader(SSL_CTX_get_cert_store(native))) return Errorf("load system trust roots: %w", err);
  }
  return ctx;
}

Result<TlsContextPtr> DefaultClientTlsContext() {
  std::lock_guard lock(g_default_mu);
  if (g_default) return g_default;
  Result<TlsContextPtr> made = NewClientTlsContext();
  if (!made) return made.error();
  g_default = *made;
  return g_default;
}

Error ConfigureClientConnection(ssl_st* ssl, std::string_view host) {
  if (host.empty()) return Errorf("tls: empty server name");
  const std::string name(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!ec) {
    // IP literal: no SNI (RFC 6066), the certificate must carry the address.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return Errorf("tls: cannot verify against address %q", name);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return Errorf("tls: invalid server name %q", name);
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return Errorf("tls: cannot verify against name %q", name);
  return {};
}

std::string DescribeHandshakeFailure(ssl_st* ssl, std::string_view fallback) {
  long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) {
    return std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(result);
  }
  return std::string("tls: ") + std::string(fallback);
}

}  // namespace vexil::net
