#pragma once
// Ed25519 public keys in the forms SSH uses: the wire encoding (string "ssh-ed25519",
// string key), the authorized_keys line and the OpenSSH SHA-256 fingerprint.
//
//   auto key = ssh::PublicKey::ParseAuthorizedKey("ssh-ed25519 AAAAC3Nza... tech@laptop");
//   if (!key) return key.error();
//   key->Fingerprint();   // "SHA256:PShL5f+IdMzz..."
//   key->Verify(message, signatureBlob);
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::ssh {

inline constexpr std::string_view kKeyAlgoEd25519 = "ssh-ed25519";
inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

inline const Error ErrNoKeyFound = NewSentinel("ssh: no key found");
inline const Error ErrSignatureInvalid = NewSentinel("ssh: signature did not verify");

class PublicKey {
 public:
  // A key from its 32 raw bytes. Other sizes fail with
  // "ssh: invalid size N for Ed25519 public key".
  static Result<PublicKey> FromRaw(std::span<const std::uint8_t> raw);
  // A key from its SSH wire encoding; trailing bytes are refused.
  static Result<PublicKey> ParseWire(std::span<const std::uint8_t> wire);
  // A key from an authorized_keys line: [options] ssh-ed25519 <base64> [comment]. Blank and
  // "#" lines before the key are skipped; the first key line is used. When `comment` is
  // given it receives the line's comment (empty when there is none).
  static Result<PublicKey> ParseAuthorizedKey(std::string_view text, std::string* comment = nullptr);

  std::string_view Type() const { return kKeyAlgoEd25519; }
  const std::array<std::uint8_t, kEd25519KeySize>& Raw() const { return raw_; }
  // string "ssh-ed25519" + string key.
  Bytes Wire() const;
  // "SHA256:" + unpadded standard base64 of the SHA-256 of Wire().
  std::string Fingerprint() const;
  // "ssh-ed25519 <base64 of Wire()>", without comment or line feed.
  std::string AuthorizedKey() const;

  // Checks an SSH signature blob (string "ssh-ed25519" + string 64-byte signature) over
  // `message`. Fails with ErrSignatureInvalid (wrapped) or a parse error.
  Error Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;
  // Checks a bare 64-byte Ed25519 signature over `message`.
  Error VerifyRaw(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.raw_ == b.raw_; }

 private:
  PublicKey() = default;
  std::array<std::uint8_t, kEd25519KeySize> raw_{};
};

// The same fingerprint for any key's wire encoding, of whatever type (a refused RSA key, say).
std::string FingerprintOf(std::span<const std::uint8_t> wire);

}  // namespace vexil::ssh
