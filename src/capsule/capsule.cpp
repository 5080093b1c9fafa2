#include "capsule/capsule.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <span>

#include "base/big_endian.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vexil::capsule {

namespace {

// ---- small owners for OpenSSL objects ----------------------------------------------------

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void wipe(std::string& s) {
  // Cover the whole buffer, including bytes left behind by an earlier, longer value.
  s.resize(s.capacity());
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe(Bytes& b) {
  b.resize(b.capacity());
  OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Wipes a byte buffer when the scope ends, on every path.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { wipe(bytes); }
};

// ---- binary capsule reading ------------------------------------------------------------

// Reads an unsigned LEB128 length (Go's binary.Uvarint rules) and that many bytes.
bool readField(std::span<const std::uint8_t>& in, std::span<const std::uint8_t>& field) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::size_t i = 0;
  for (;; ++i) {
    if (i >= in.size() || i >= 10) return false;
    std::uint8_t b = in[i];
    if (i == 9 && b > 1) return false;
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  in = in.subspan(i + 1);
  if (value > kMaxFieldSize || value > in.size()) return false;
  field = in.first(static_cast<std::size_t>(value));
  in = in.subspan(static_cast<std::size_t>(value));
  return true;
}

Time readExpiry(std::span<const std::uint8_t> b) {
  std::uint32_t secs = bigendian::Uint32(b.data());
  return Time::FromUnix(static_cast<std::int64_t>(secs));
}

std::string text(std::span<const std::uint8_t> b) { return std::string(AsText(b)); }

// ---- signature --------------------------------------------------------------------------

// Verifies a raw r||s P-256 signature over SHA-256(data).
bool verifySignature(const IssuerKey& issuer, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> rs) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  Owned<BIGNUM> r(BN_bin2bn(rs.data(), 32, nullptr));
  Owned<BIGNUM> s(BN_bin2bn(rs.data() + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // owned by sig now
  s.release();
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* p) { OPENSSL_free(p); });
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, issuer.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLen), data.data(), data.size()) == 1;
}

// ---- field rules --------------------------------------------------------------------------

bool validBridgeURL(std::string_view raw) { return ParseHTTPSURL(raw, HTTPSURLRule::kBridgeOrigin).has_value(); }

bool validSessionID(std::string_view id) {
  if (id.size() != 36 || id == "00000000-0000-0000-0000-000000000000") return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool validHostCredential(std::string_view credential) {
  auto decoded = encoding::DecodeBase64URL(credential);
  if (!decoded) return false;
  WipeOnExit guard{*decoded};
  if (decoded->size() != kHostCredentialSize) return false;
  std::string again = encoding::Base64URL(*decoded);
  bool same = again.size() == credential.size() && CRYPTO_memcmp(again.data(), credential.data(), again.size()) == 0;
  wipe(again);
  return same;
}

Error validateRelay(const Capsule& c) {
  if (!c.Relay || !c.AuthKey.empty()) return ErrCapsuleMalformed;
  if (!ValidSessionCode(c.SessionCode)) return ErrCapsuleSessionCode;
  if (!c.SSHPublicKey) return ErrCapsuleSSHKey;
  std::int64_t expiry = c.ExpiresAt.Unix();
  if (expiry < 1 || expiry > 4294967295LL) return ErrCapsuleExpiry;
  if (!validBridgeURL(c.Relay->BridgeURL)) return ErrCapsuleMalformed;
  if (!validSessionID(c.Relay->SessionID)) return ErrCapsuleMalformed;
  if (!validHostCredential(c.Relay->HostCredential)) return ErrCapsuleMalformed;
  return {};
}

Error validateLegacy(const Capsule& c) {
  if (!ValidSessionCode(c.SessionCode)) return ErrCapsuleSessionCode;
  if (!c.AuthKey.starts_with(kLegacyAuthKeyPrefix) || c.AuthKey.size() < kLegacyAuthKeyMinLength) {
    return ErrCapsuleAuthKey;
  }
  if (!c.SSHPublicKey) return ErrCapsuleSSHKey;
  if (c.ExpiresAt.Unix() == 0) return ErrCapsuleExpiry;
  return {};
}

Result<Capsule> decodeRelay(std::span<const std::uint8_t> body) {
  std::array<std::span<const std::uint8_t>, 6> f;
  for (auto& field : f) {
    if (!readField(body, field)) return ErrCapsuleMalformed;
  }
  if (body.size() != kExpirySize || AsText(f[1]) != kRelayTransportTag || f[5].size() != ssh::kEd25519KeySize) {
    return ErrCapsuleMalformed;
  }
  auto key = ssh::PublicKey::FromRaw(f[5]);
  if (!key) return ErrCapsuleSSHKey;
  Capsule c;
  c.SessionCode = text(f[0]);
  c.SSHPublicKey = *key;
  c.ExpiresAt = readExpiry(body);
  c.Relay.emplace();
  c.Relay->BridgeURL = text(f[2]);
  c.Relay->SessionID = text(f[3]);
  c.Relay->HostCredential = text(f[4]);
  if (Error err = validateRelay(c)) return err;
  return c;
}

Result<Capsule> decodeLegacy(std::span<const std::uint8_t> body) {
  std::array<std::span<const std::uint8_t>, 3> f;
  for (auto& field : f) {
    if (!readField(body, field)) return ErrCapsuleMalformed;
  }
  if (body.size() != kExpirySize) return ErrCapsuleMalformed;
  auto key = ssh::PublicKey::FromRaw(f[2]);
  if (!key) return Errorf("%w: %v", ErrCapsuleSSHKey, key.error());
  Capsule c;
  c.SessionCode = text(f[0]);
  c.AuthKey = text(f[1]);
  c.SSHPublicKey = *key;
  c.ExpiresAt = readExpiry(body);
  if (Error err = validateLegacy(c)) return err;
  return c;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

RelayBootstrap::~RelayBootstrap() { wipe(HostCredential); }

std::string RelayBootstrap::String() const {
  return "{BridgeURL:" + BridgeURL + " SessionID:" + SessionID +
         " HostCredential:" + (HostCredential.empty() ? "" : "[redacted]") + "}";
}

Capsule::~Capsule() {
  wipe(AuthKey);
  wipe(SessionCode);
}

bool Capsule::Expired(Time now) const { return !(now < ExpiresAt); }

std::string Capsule::Fingerprint() const { return SSHPublicKey ? SSHPublicKey->Fingerprint() : std::string(); }

std::vector<std::string> Capsule::Secrets() const {
  if (Relay) return {Relay->HostCredential, SessionCode};
  if (!AuthKey.empty()) return {AuthKey};
  return {};
}

std::string Capsule::String() const {
  auto masked = [](const std::string& s) { return s.empty() ? std::string() : std::string("[redacted]"); };
  return "{SessionCode:" + masked(SessionCode) + " AuthKey:" + masked(AuthKey) +
         " SSHPublicKey:" + (SSHPublicKey ? SSHPublicKey->Fingerprint() : "<nil>") +
         " ExpiresAt:" + FormatRFC3339(ExpiresAt) + " Relay:" + (Relay ? Relay->String() : "<nil>") + "}";
}

Error Capsule::Validate() const { return Relay ? validateRelay(*this) : validateLegacy(*this); }

bool ValidSessionCode(std::string_view code) {
  if (code.size() != kSessionCodeLength) return false;
  for (char c : code) {
    if (kSessionCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ---- issuer key ---------------------------------------------------------------------------

IssuerKey IssuerKey::FromPKey(EVP_PKEY* key) {
  IssuerKey out;
  if (key != nullptr && EVP_PKEY_up_ref(key) == 1) out.key_.reset(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); });
  return out;
}

bool IssuerKey::IsP256() const {
  if (!key_ || EVP_PKEY_is_a(key_.get(), "EC") != 1) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key_.get(), group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

Result<IssuerKey> ParseIssuerPublicKey(std::string_view input) {
  std::string_view trimmed = TrimSpace(input);
  auto point = encoding::DecodeBase64Std(trimmed);
  if (!point) {
    point = encoding::DecodeBase64StdRaw(trimmed);
    if (!point) return Errorf("decode capsule issuer public key: %w", point.error());
  }
  if (point->size() != 65 || (*point)[0] != 0x04) return ErrIssuerKeyNotP256;

  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) != 1) {
    return Error::New("capsule issuer public key: out of memory");
  }
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return ErrIssuerKeyNotP256;
  }
  Owned<EVP_PKEY> pkey(raw);
  // The point must lie on the curve (and not be the point at infinity).
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return ErrIssuerKeyNotP256;
  }
  return IssuerKey::FromPKey(pkey.get());
}

// ---- decoding -----------------------------------------------------------------------------

Result<Capsule> Decode(std::string_view token, const IssuerKey& issuer) {
  if (TrimSpace(token).empty()) return ErrCapsuleEmpty;
  if (token.size() > kMaxTokenLength) return ErrCapsuleMalformed;
  auto decoded = encoding::DecodeBase64URL(token);
  if (!decoded) return Errorf("%w: %v", ErrCapsuleNotBase64, decoded.error());
  Bytes& raw = *decoded;
  WipeOnExit guard{raw};
  if (raw.size() < kMinCapsuleSize || !issuer || !issuer.IsP256()) return ErrCapsuleMalformed;

  std::span<const std::uint8_t> all(raw);
  std::span<const std::uint8_t> signedPart = all.first(all.size() - kSignatureSize);
  if (!verifySignature(issuer, signedPart, all.last(kSignatureSize))) {
    ERR_clear_error();
    return ErrCapsuleIntegrity;
  }
  std::uint8_t version = signedPart[0];
  std::span<const std::uint8_t> body = signedPart.subspan(1);
  switch (version) {
    case kVersionRelay:
      return decodeRelay(body);
    case kVersionLegacy:
      return decodeLegacy(body);
    default:
      return Errorf("%w: found version %d", ErrCapsuleVersion, version);
  }
}

}  // namespace vexil::capsule
