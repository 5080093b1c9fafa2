#pragma once
// Key exchange pieces (RFC 4253 sections 7-8, RFC 8731): the KEXINIT message, algorithm
// negotiation, X25519, the exchange hash and key derivation.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"
#include "ssh/cipher.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vexil::ssh {

inline constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view kKexCurve25519LibSSH = "curve25519-sha256@libssh.org";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kExtInfoServer = "ext-info-s";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kCompressionNone = "none";

inline const Error ErrNoCommonAlgorithm = NewSentinel("ssh: no common algorithm");

struct KexInit {
  std::array<std::uint8_t, 16> cookie{};
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> hostKeyAlgorithms;
  std::vector<std::string> ciphersClientToServer;
  std::vector<std::string> ciphersServerToClient;
  std::vector<std::string> macsClientToServer;
  std::vector<std::string> macsServerToClient;
  std::vector<std::string> compressionClientToServer;
  std::vector<std::string> compressionServerToClient;
  std::vector<std::string> languagesClientToServer;
  std::vector<std::string> languagesServerToClient;
  bool firstKexPacketFollows = false;
  std::uint32_t reserved = 0;

  // The whole message, type byte included.
  static Result<KexInit> Parse(std::span<const std::uint8_t> payload);
  Bytes Marshal() const;
  bool Offers(std::string_view kexName) const;
};

struct Algorithms {
  std::string kex;
  std::string hostKey;
  const CipherSpec* cipherClientToServer = nullptr;
  const CipherSpec* cipherServerToClient = nullptr;
  const MacSpec* macClientToServer = nullptr;  // null with an AEAD cipher
  const MacSpec* macServerToClient = nullptr;
};

// The client's first choice that the server also offers, per category. Fails with
// ErrNoCommonAlgorithm (wrapped, naming the category).
Result<Algorithms> Negotiate(const KexInit& client, const KexInit& server);

// An ephemeral X25519 key pair.
class X25519 {
 public:
  static Result<X25519> Generate();
  const std::array<std::uint8_t, 32>& Public() const { return public_; }
  // The shared secret with the peer's 32-byte public value. An all-zero result (a low-order
  // peer point) is refused.
  Result<SecretBytes> Agree(std::span<const std::uint8_t> peer) const;

 private:
  X25519(std::shared_ptr<EVP_PKEY> key, std::array<std::uint8_t, 32> pub) : key_(std::move(key)), public_(pub) {}
  std::shared_ptr<EVP_PKEY> key_;
  std::array<std::uint8_t, 32> public_{};
};

// The shared secret as the mpint K that the hash and the key derivation use.
SecretBytes EncodeSharedSecret(std::span<const std::uint8_t> secret);

struct ExchangeHashInput {
  std::string_view clientVersion;
  std::string_view serverVersion;
  std::span<const std::uint8_t> clientKexInit;
  std::span<const std::uint8_t> serverKexInit;
  std::span<const std::uint8_t> hostKey;
  std::span<const std::uint8_t> clientPublic;
  std::span<const std::uint8_t> serverPublic;
  std::span<const std::uint8_t> sharedSecretMpint;
};
Sha256Digest ExchangeHash(const ExchangeHashInput& in);

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended as needed.
SecretBytes DeriveKey(std::span<const std::uint8_t> sharedSecretMpint, std::span<const std::uint8_t> exchangeHash,
                      char letter, std::span<const std::uint8_t> sessionId, std::size_t size);

// The keys of both directions for the negotiated algorithms.
struct SessionKeys {
  DirectionKeys clientToServer;
  DirectionKeys serverToClient;
};
SessionKeys DeriveSessionKeys(const Algorithms& algs, std::span<const std::uint8_t> sharedSecretMpint,
                              std::span<const std::uint8_t> exchangeHash, std::span<const std::uint8_t> sessionId);

}  // namespace vexil::ssh
