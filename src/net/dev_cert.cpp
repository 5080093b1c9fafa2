#include "net/dev_cert.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vexil::net {

namespace {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s failed", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Errorf("%s: %s", what, text);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("encode private key");
  }
  std::string out = BioText(bio.get());
  // The memory BIO held the key text too.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  if (size > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return out;
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSslError("encode certificate");
  return BioText(bio.get());
}

Result<PKeyPtr> ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return OpenSslError("parse private key");
  return key;
}

Result<X509Ptr> ParseCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return OpenSslError("parse certificate");
  return cert;
}

Error AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslError("add certificate extension " + value);
  return {};
}

struct CertSpec {
  std::string common_name;
  bool is_ca = false;
  std::string subject_alt_names;  // "DNS:localhost,IP:127.0.0.1"
  long days = 0;
};

// Builds and signs a certificate for `key`; with no issuer it is self-signed.
Result<DevCertificate> MakeCertificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return OpenSslError("create certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("random serial");
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return OpenSslError("set serial");

  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(spec.days), 0, nullptr)) {
    return OpenSslError("set validity");
  }
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Vexil Development"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0) != 1) {
    return OpenSslError("set subject");
  }
  if (X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return OpenSslError("set names");
  }

  X509* signer = issuer ? issuer : cert.get();
  if (spec.is_ca) {
    if (Error e = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE")) return e;
    if (Error e = AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")) return e;
  } else {
    if (Error e = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE")) return e;
    if (Error e = AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature")) return e;
    if (Error e = AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth")) return e;
    if (!spec.subject_alt_names.empty()) {
      if (Error e = AddExtension(cert.get(), signer, NID_subject_alt_name, spec.subject_alt_names)) return e;
    }
  }
  if (Error e = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash")) return e;
  if (Error e = AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always")) return e;

  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return OpenSslError("sign certificate");

  DevCertificate out;
  Result<std::string> cert_pem = CertPem(cert.get());
  if (!cert_pem) return cert_pem.error();
  Result<std::string> key_pem = KeyPem(key);
  if (!key_pem) return key_pem.error();
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);
  return out;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot read", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return Errorf("read %s failed", path.string());
  return text.str();
}

// Creates (or replaces) a file; secret files get owner-only permissions before any byte is in.
Error WriteFile(const std::filesystem::path& path, std::string_view content, bool secret) {
  std::error_code ec;
  {
    std::ofstream create(path, std::ios::binary | std::ios::trunc);
    if (!create) return Errorf("create %s failed", path.string());
  }
  if (secret) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return Errorf("secure %s: %s", path.string(), ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return Errorf("write %s failed", path.string());
  return {};
}

}  // namespace

DevCertificate::~DevCertificate() {
  if (!key_pem.empty()) OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

Result<DevCertificate> NewDevCA(std::string_view common_name) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generate CA key");
  CertSpec spec{std::string(common_name), true, "", 3650};
  return MakeCertificate(spec, key.get(), nullptr, nullptr);
}

Result<DevCertificate> IssueDevIntermediateCA(const DevCertificate& ca, std::string_view common_name) {
  Result<X509Ptr> ca_cert = ParseCert(ca.cert_pem);
  if (!ca_cert) return ca_cert.error();
  Result<PKeyPtr> ca_key = ParseKey(ca.key_pem);
  if (!ca_key) return ca_key.error();
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generate intermediate CA key");
  CertSpec spec{std::string(common_name), true, "", 1825};
  return MakeCertificate(spec, key.get(), ca_cert->get(), ca_key->get());
}

Result<DevCertificate> IssueDevServerCertificate(const DevCertificate& ca, const DevServerOptions& options) {
  Result<X509Ptr> ca_cert = ParseCert(ca.cert_pem);
  if (!ca_cert) return ca_cert.error();
  Result<PKeyPtr> ca_key = ParseKey(ca.key_pem);
  if (!ca_key) return ca_key.error();
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generate server key");
  std::string sans;
  for (const auto& name : options.dns_names) sans += (sans.empty() ? "" : ",") + std::string("DNS:") + name;
  for (const auto& ip : options.ip_addresses) sans += (sans.empty() ? "" : ",") + std::string("IP:") + ip;
  CertSpec spec{options.common_name, false, sans, 825};
  return MakeCertificate(spec, key.get(), ca_cert->get(), ca_key->get());
}

Result<DevCertificates> NewDevCertificates() {
  DevCertificates out;
  Result<DevCertificate> ca = NewDevCA();
  if (!ca) return ca.error();
  Result<DevCertificate> server = IssueDevServerCertificate(*ca);
  if (!server) return server.error();
  out.ca = std::move(*ca);
  out.server = std::move(*server);
  return out;
}

Result<DevCertificates> LoadOrCreateDevCertificates(const std::filesystem::path& dir) {
  const auto ca_cert = dir / "ca.pem", ca_key = dir / "ca-key.pem";
  const auto server_cert = dir / "server.pem", server_key = dir / "server-key.pem";
  std::error_code ec;
  bool all = true;
  for (const auto& p : {ca_cert, ca_key, server_cert, server_key}) all = all && std::filesystem::exists(p, ec);
  DevCertificates out;
  if (all) {
    Result<std::string> a = ReadFile(ca_cert), b = ReadFile(ca_key), c = ReadFile(server_cert), d = ReadFile(server_key);
    for (const auto* r : {&a, &b, &c, &d}) {
      if (!*r) return r->error();
    }
    out.ca.cert_pem = std::move(*a);
    out.ca.key_pem = std::move(*b);
    out.server.cert_pem = std::move(*c);
    out.server.key_pem = std::move(*d);
    for (const auto* cert : {&out.ca, &out.server}) {
      if (Result<X509Ptr> x = ParseCert(cert->cert_pem); !x) return Errorf("development certificates in %s: %w", dir.string(), x.error());
      if (Result<PKeyPtr> k = ParseKey(cert->key_pem); !k) return Errorf("development certificates in %s: %w", dir.string(), k.error());
    }
    return out;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("create %s: %s", dir.string(), ec.message());
  Result<DevCertificates> made = NewDevCertificates();
  if (!made) return made.error();
  if (Error e = WriteFile(ca_key, made->ca.key_pem, true)) return e;
  if (Error e = WriteFile(server_key, made->server.key_pem, true)) return e;
  if (Error e = WriteFile(server_cert, made->server.cert_pem, false)) return e;
  if (Error e = WriteFile(ca_cert, made->ca.cert_pem, false)) return e;
  return made;
}

Result<TlsContextPtr> NewServerTlsContext(std::string_view cert_chain_pem, std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  TlsContextPtr ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Errorf("create TLS server context: %s", e.what());
  }
  boost::system::error_code ec;
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Errorf("create TLS server context: cannot require TLS 1.2");
  }
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression,
                   ec);
  if (!ec) ctx->use_certificate_chain(boost::asio::buffer(cert_chain_pem.data(), cert_chain_pem.size()), ec);
  if (ec) return Errorf("load server certificate: %s", ec.message());
  ctx->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return Errorf("load server key: %s", ec.message());
  return ctx;
}

Result<TlsContextPtr> NewServerTlsContext(const DevCertificate& server) {
  return NewServerTlsContext(server.cert_pem, server.key_pem);
}

}  // namespace vexil::net
