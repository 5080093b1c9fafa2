#pragma once
// Key exchange pieces (RFC 4253 sections 7-8, RFC 8731): the KEXINIT message, algorithm
// negotiation, the key exchange methods, the exchange hash and key derivation.
//
// Methods, in our order of preference: the post-quantum hybrids "mlkem768x25519-sha256" (ML-KEM-768
// with X25519, SHA-256) and "sntrup761x25519-sha512" (also under its older "@openssh.com" name;
// sntrup761 with X25519, SHA-512), then "curve25519-sha256" (and its libssh alias). All four use
// the same two messages (numbers 30 and 31): the client sends its public value, the server answers
// with its own, its host key and a signature over the exchange hash.
//
//   auto c = KexClient::Start(method);                // client: c->Init() goes to the server
//   auto s = KexRespond(method, c->Init());           // server: s->reply goes back
//   auto k = c->Finish(s->reply);                     // both now hold the same encoded secret K
//
// A hybrid's secret is HASH(kem secret || X25519 secret), encoded as a string; curve25519's is
// the X25519 secret as an mpint. The exchange hash and the key derivation use the method's hash.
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

inline constexpr std::string_view kKexMlKem768X25519 = "mlkem768x25519-sha256";
inline constexpr std::string_view kKexSntrup761X25519 = "sntrup761x25519-sha512";
inline constexpr std::string_view kKexSntrup761X25519OpenSSH = "sntrup761x25519-sha512@openssh.com";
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

// The key exchange methods we support, in our order of preference.
const std::vector<std::string>& SupportedKex();

// The hash a key exchange method uses for the exchange hash and the key derivation.
enum class KexHash { kSha256, kSha512 };
KexHash KexHashOf(std::string_view method);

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

// The shared secret as the mpint K that curve25519-sha256 hashes and derives keys from.
SecretBytes EncodeSharedSecret(std::span<const std::uint8_t> secret);

// The client's side of one key exchange: its ephemeral keys, from its public value until the
// server's answer.
class KexClient {
 public:
  static Result<KexClient> Start(std::string_view method);
  KexClient(KexClient&&) noexcept;
  KexClient& operator=(KexClient&&) noexcept;
  ~KexClient();

  // Our public value for the init message.
  const Bytes& Init() const { return init_; }
  // The encoded secret K from the server's public value; ErrProtocol (wrapped) when it is malformed.
  Result<SecretBytes> Finish(std::span<const std::uint8_t> serverReply) const;

 private:
  struct State;
  explicit KexClient(std::unique_ptr<State> state, Bytes init);
  std::unique_ptr<State> state_;
  Bytes init_;
};

// The server's side: its public value for the reply and the encoded secret K. ErrProtocol
// (wrapped) when the client's value is malformed or refused (a KEM key that fails its checks, a
// low-order X25519 point).
struct KexServerResult {
  Bytes reply;
  SecretBytes sharedSecret;
};
Result<KexServerResult> KexRespond(std::string_view method, std::span<const std::uint8_t> clientInit);

struct ExchangeHashInput {
  std::string_view clientVersion;
  std::string_view serverVersion;
  std::span<const std::uint8_t> clientKexInit;
  std::span<const std::uint8_t> serverKexInit;
  std::span<const std::uint8_t> hostKey;
  std::span<const std::uint8_t> clientPublic;
  std::span<const std::uint8_t> serverPublic;
  std::span<const std::uint8_t> sharedSecret;  // encoded K
};
Bytes ExchangeHash(KexHash hash, const ExchangeHashInput& in);

// RFC 4253 section 7.2: HASH(K || H || letter || session_id), extended as needed.
SecretBytes DeriveKey(KexHash hash, std::span<const std::uint8_t> sharedSecret, std::span<const std::uint8_t> exchangeHash,
                      char letter, std::span<const std::uint8_t> sessionId, std::size_t size);

// The keys of both directions for the negotiated algorithms.
struct SessionKeys {
  DirectionKeys clientToServer;
  DirectionKeys serverToClient;
};
SessionKeys DeriveSessionKeys(const Algorithms& algs, std::span<const std::uint8_t> sharedSecret,
                              std::span<const std::uint8_t> exchangeHash, std::span<const std::uint8_t> sessionId);

}  // namespace vexil::ssh
