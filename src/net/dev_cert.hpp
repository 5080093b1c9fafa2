#pragma once
// Development certificates: a throw-away CA and server certificates signed by it, for the
// development Bridge and for tests (clients trust the CA through SSL_CERT_FILE). Library
// vexil_net_devcert; never linked into shipped programs.
//
//   Result<net::DevCertificates> pki = net::LoadOrCreateDevCertificates(dir);   // dir/ca.pem, ...
//   Result<net::TlsContextPtr> server_tls = net::NewServerTlsContext(pki->server);
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/tls.hpp"

namespace vexil::net {

// A certificate and its private key (P-256), both PEM. The key text is wiped when the owner ends.
struct DevCertificate {
  std::string cert_pem;
  std::string key_pem;
  ~DevCertificate();
};

struct DevServerOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
};

struct DevCertificates {
  DevCertificate ca;
  DevCertificate server;  // signed by ca; for DevServerOptions{} names
};

// A self-signed CA certificate (CA:TRUE, key usage certificate and CRL signing), ten years.
Result<DevCertificate> NewDevCA(std::string_view common_name = "Vexil Development CA");

// An intermediate CA certificate (CA:TRUE) signed by ca, five years: servers whose certificate
// it signs make a chain of three.
Result<DevCertificate> IssueDevIntermediateCA(const DevCertificate& ca, std::string_view common_name);

// A server certificate (server authentication, the given names and addresses) signed by ca.
Result<DevCertificate> IssueDevServerCertificate(const DevCertificate& ca, const DevServerOptions& options = {});

// A new CA and a server certificate for "localhost", 127.0.0.1 and ::1.
Result<DevCertificates> NewDevCertificates();

// Reads "ca.pem", "ca-key.pem", "server.pem" and "server-key.pem" from dir, or creates all four
// (keys with owner-only permissions) when any is missing.
Result<DevCertificates> LoadOrCreateDevCertificates(const std::filesystem::path& dir);

// A server context (TLS 1.2 or newer) presenting the certificate chain with its key.
Result<TlsContextPtr> NewServerTlsContext(std::string_view cert_chain_pem, std::string_view key_pem);
Result<TlsContextPtr> NewServerTlsContext(const DevCertificate& server);

}  // namespace vexil::net
