#pragma once
// Capsule minting: builds and signs capsule tokens. Used by the development Bridge and by
// tests, never by vexil-host. Every field is taken as given, so tests can mint capsules that
// break any rule; EncodeRelay/EncodeLegacy plus Seal give full control over the signed bytes.
//
//   auto signer = capsule::IssuerSigner::LoadPEM(build::kDevIssuerPrivateKey);
//   capsule::RelayFields f{.SessionCode = "K7M2QX", .BridgeURL = "https://bridge.test", ...};
//   Result<std::string> token = capsule::MintRelay(*signer, f);
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "capsule/capsule.hpp"

namespace vexil::capsule {

// A P-256 private key that signs capsules.
class IssuerSigner {
 public:
  // Reads a PEM private key (PKCS#8 or SEC1) from a file.
  static Result<IssuerSigner> LoadPEM(const std::string& path);
  // Parses a PEM private key held in memory.
  static Result<IssuerSigner> FromPEM(std::string_view pem);
  // Shares an existing EVP_PKEY (its reference count is raised). Must be a P-256 key.
  static Result<IssuerSigner> FromPKey(EVP_PKEY* key);
  // A fresh random key pair.
  static Result<IssuerSigner> Generate();

  // The public half as a verifying key.
  IssuerKey Public() const;
  // Standard base64 of the 65-byte uncompressed point (the build-setting form).
  std::string PublicBase64() const;
  // Raw r||s signature (64 bytes) over SHA-256(data).
  Result<Bytes> Sign(std::span<const std::uint8_t> data) const;

 private:
  IssuerSigner() = default;
  std::shared_ptr<EVP_PKEY> key_;
};

// Fields of a version-4 (relay) capsule, written as given. The knobs at the end produce
// malformed variants.
struct RelayFields {
  std::string SessionCode;
  std::string BridgeURL;
  std::string SessionID;
  std::string HostCredential;
  Bytes TechnicianKey;                      // raw Ed25519 public key, normally 32 bytes
  std::uint32_t Expiry = 0;                 // Unix seconds
  std::uint8_t Version = kVersionRelay;
  std::string TransportTag = std::string(kRelayTransportTag);
  Bytes Trailer;                            // extra bytes after the expiry
};

// Fields of a version-3 (legacy) capsule.
struct LegacyFields {
  std::string SessionCode;
  std::string AuthKey;
  Bytes TechnicianKey;
  std::uint32_t Expiry = 0;
  std::uint8_t Version = kVersionLegacy;
  Bytes Trailer;
};

// Appends an unsigned LEB128 varint.
void AppendVarint(Bytes& out, std::uint64_t value);
// Appends a length-prefixed field.
void AppendField(Bytes& out, std::span<const std::uint8_t> data);
inline void AppendField(Bytes& out, std::string_view text) { AppendField(out, AsBytes(text)); }
// Appends the 4-byte big-endian expiry.
void AppendExpiry(Bytes& out, std::uint32_t expiry);

// The unsigned capsule (version byte + body).
Bytes EncodeRelay(const RelayFields& fields);
Bytes EncodeLegacy(const LegacyFields& fields);

// Signs arbitrary unsigned capsule bytes and returns the token (unpadded base64url of the
// bytes followed by the raw signature). No rule is checked.
Result<std::string> Seal(const IssuerSigner& signer, std::span<const std::uint8_t> unsignedCapsule);

Result<std::string> MintRelay(const IssuerSigner& signer, const RelayFields& fields);
Result<std::string> MintLegacy(const IssuerSigner& signer, const LegacyFields& fields);

}  // namespace vexil::capsule
