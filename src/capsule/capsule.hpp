#pragma once
// Session capsules: the signed ticket the Bridge hands to a Rescue executable. It names the
// session, the one technician key that may log in, when the session ends and how to reach the
// Bridge relay. Nothing in it is trusted before its ECDSA P-256 signature has been checked
// against the issuer key fixed at build time. This package does no input or output.
//
//   auto issuer = capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey);
//   auto c = capsule::Decode(token, *issuer);
//   if (!c) return c.error();              // compare with Is(err, capsule::ErrCapsuleMalformed) ...
//   if (!c->Relay) ...                      // a legacy (version 3) capsule
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "ssh/public_key.hpp"

namespace vexil::capsule {

inline constexpr std::size_t kMaxTokenLength = 2731;  // base64url of at most 2048 bytes
inline constexpr std::size_t kMaxFieldSize = 4096;
inline constexpr std::size_t kSignatureSize = 64;     // r || s, 32 bytes each, big-endian
inline constexpr std::size_t kExpirySize = 4;
inline constexpr std::size_t kMinCapsuleSize = 1 + kExpirySize + kSignatureSize;
inline constexpr std::uint8_t kVersionLegacy = 3;
inline constexpr std::uint8_t kVersionRelay = 4;
inline constexpr std::string_view kRelayTransportTag = "relay-v1";
inline constexpr std::string_view kSessionCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kSessionCodeLength = 6;
inline constexpr std::size_t kHostCredentialSize = 32;
inline constexpr std::string_view kLegacyAuthKeyPrefix = "tskey-";
inline constexpr std::size_t kLegacyAuthKeyMinLength = 14;

inline const Error ErrCapsuleEmpty = NewSentinel("capsule is empty");
inline const Error ErrCapsuleMalformed = NewSentinel("capsule payload is malformed");
inline const Error ErrCapsuleNotBase64 = NewSentinel("capsule is not valid base64url");
inline const Error ErrCapsuleIntegrity = NewSentinel("capsule failed its integrity check");
inline const Error ErrCapsuleVersion = NewSentinel("capsule version is not supported");
inline const Error ErrCapsuleSessionCode = NewSentinel("capsule session code is invalid");
inline const Error ErrCapsuleSSHKey = NewSentinel("capsule ssh public key is invalid");
inline const Error ErrCapsuleExpiry = NewSentinel("capsule expiry is invalid");
inline const Error ErrCapsuleAuthKey = NewSentinel("capsule tailscale auth key is invalid");
inline const Error ErrIssuerKeyNotP256 =
    NewSentinel("capsule issuer public key is not an uncompressed P-256 point");

// How a relay capsule reaches the Bridge. HostCredential is a secret: it is wiped when the
// record ends and never appears in String().
struct RelayBootstrap {
  std::string BridgeURL;       // HTTPS origin of the Bridge
  std::string SessionID;       // lower-case hyphenated UUID
  std::string HostCredential;  // 32 bytes, unpadded base64url

  RelayBootstrap() = default;
  RelayBootstrap(const RelayBootstrap&) = default;
  RelayBootstrap(RelayBootstrap&&) noexcept = default;
  RelayBootstrap& operator=(const RelayBootstrap&) = default;
  RelayBootstrap& operator=(RelayBootstrap&&) noexcept = default;
  ~RelayBootstrap();

  std::string String() const;
};

// A decoded, validated capsule. AuthKey (legacy only) and HostCredential are wiped when the
// record ends.
struct Capsule {
  std::string SessionCode;
  std::string AuthKey;                        // legacy transport only; empty in relay capsules
  std::optional<ssh::PublicKey> SSHPublicKey; // the one technician key
  Time ExpiresAt;                             // UTC, whole seconds
  std::optional<RelayBootstrap> Relay;        // absent in legacy capsules

  Capsule() = default;
  Capsule(const Capsule&) = default;
  Capsule(Capsule&&) noexcept = default;
  Capsule& operator=(const Capsule&) = default;
  Capsule& operator=(Capsule&&) noexcept = default;
  ~Capsule();

  // True from ExpiresAt on (the expiry second itself included).
  bool Expired(Time now) const;
  // OpenSSH SHA-256 fingerprint of the technician key; empty without a key.
  std::string Fingerprint() const;
  // Values to hide from logs: relay → Host credential and session code; legacy → its auth
  // key when there is one.
  std::vector<std::string> Secrets() const;
  // Diagnostic text without secrets (credential, auth key and session code are masked).
  std::string String() const;
  // The checks Decode applies: relay rules when Relay is present, legacy rules otherwise.
  Error Validate() const;
};

// The capsule issuer's ECDSA public key. Empty when default-constructed. Copies share the key.
class IssuerKey {
 public:
  IssuerKey() = default;
  // Shares `key` (its reference count is raised); nullptr gives an empty key.
  static IssuerKey FromPKey(EVP_PKEY* key);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }
  // True for an EC key on NIST P-256.
  bool IsP256() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Parses the issuer key: standard base64 (padded, else unpadded) of the 65-byte uncompressed
// P-256 point, surrounding white space ignored.
Result<IssuerKey> ParseIssuerPublicKey(std::string_view text);

// Decodes and validates a capsule token. On any failure no capsule is returned.
Result<Capsule> Decode(std::string_view token, const IssuerKey& issuer);

// Six characters from kSessionCodeAlphabet.
bool ValidSessionCode(std::string_view code);

}  // namespace vexil::capsule
