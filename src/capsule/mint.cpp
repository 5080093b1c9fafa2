#include "capsule/mint.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>

#include "base/big_endian.hpp"

namespace vexil::capsule {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
}

Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, std::string_view(buf));
}

}  // namespace

Result<IssuerSigner> IssuerSigner::FromPKey(EVP_PKEY* key) {
  if (key == nullptr) return Error::New("capsule signer: no key");
  if (!IssuerKey::FromPKey(key).IsP256()) return Error::New("capsule signer: not a P-256 key");
  if (EVP_PKEY_up_ref(key) != 1) return opensslError("capsule signer");
  IssuerSigner signer;
  signer.key_ = share(key);
  return signer;
}

Result<IssuerSigner> IssuerSigner::FromPEM(std::string_view pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return opensslError("capsule signer");
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return opensslError("capsule signer: read PEM private key");
  return FromPKey(key.get());
}

Result<IssuerSigner> IssuerSigner::LoadPEM(const std::string& path) {
  Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return opensslError("capsule signer: open " + Quote(path));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return opensslError("capsule signer: read PEM private key " + Quote(path));
  return FromPKey(key.get());
}

Result<IssuerSigner> IssuerSigner::Generate() {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return opensslError("capsule signer: generate key");
  return FromPKey(key.get());
}

IssuerKey IssuerSigner::Public() const { return IssuerKey::FromPKey(key_.get()); }

std::string IssuerSigner::PublicBase64() const {
  std::uint8_t point[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  return encoding::Base64Std(std::span<const std::uint8_t>(point, len));
}

Result<Bytes> IssuerSigner::Sign(std::span<const std::uint8_t> data) const {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t derLen = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &derLen, data.data(), data.size()) != 1) {
    return opensslError("capsule signer: sign");
  }
  Bytes der(derLen);
  if (EVP_DigestSign(ctx.get(), der.data(), &derLen, data.data(), data.size()) != 1) {
    return opensslError("capsule signer: sign");
  }
  const unsigned char* p = der.data();
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return opensslError("capsule signer: decode signature");
  Bytes rs(kSignatureSize);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) != 32) {
    return opensslError("capsule signer: encode signature");
  }
  return rs;
}

void AppendVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void AppendField(Bytes& out, std::span<const std::uint8_t> data) {
  AppendVarint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

void AppendExpiry(Bytes& out, std::uint32_t expiry) { bigendian::AppendUint32(out, expiry); }

Bytes EncodeRelay(const RelayFields& f) {
  Bytes out{f.Version};
  AppendField(out, f.SessionCode);
  AppendField(out, f.TransportTag);
  AppendField(out, f.BridgeURL);
  AppendField(out, f.SessionID);
  AppendField(out, f.HostCredential);
  AppendField(out, f.TechnicianKey);
  AppendExpiry(out, f.Expiry);
  out.insert(out.end(), f.Trailer.begin(), f.Trailer.end());
  return out;
}

Bytes EncodeLegacy(const LegacyFields& f) {
  Bytes out{f.Version};
  AppendField(out, f.SessionCode);
  AppendField(out, f.AuthKey);
  AppendField(out, f.TechnicianKey);
  AppendExpiry(out, f.Expiry);
  out.insert(out.end(), f.Trailer.begin(), f.Trailer.end());
  return out;
}

Result<std::string> Seal(const IssuerSigner& signer, std::span<const std::uint8_t> unsignedCapsule) {
  auto sig = signer.Sign(unsignedCapsule);
  if (!sig) return sig.error();
  Bytes all(unsignedCapsule.begin(), unsignedCapsule.end());
  all.insert(all.end(), sig->begin(), sig->end());
  std::string token = encoding::Base64URL(all);
  OPENSSL_cleanse(all.data(), all.size());
  return token;
}

Result<std::string> MintRelay(const IssuerSigner& signer, const RelayFields& fields) {
  Bytes body = EncodeRelay(fields);
  auto token = Seal(signer, body);
  OPENSSL_cleanse(body.data(), body.size());
  return token;
}

Result<std::string> MintLegacy(const IssuerSigner& signer, const LegacyFields& fields) {
  Bytes body = EncodeLegacy(fields);
  auto token = Seal(signer, body);
  OPENSSL_cleanse(body.data(), body.size());
  return token;
}

}  // namespace vexil::capsule
