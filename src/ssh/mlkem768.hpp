#pragma once
// ML-KEM-768 (FIPS 203), the post-quantum half of "mlkem768x25519-sha256".
//
//   auto pair = mlkem768::Generate();                      // the client side (tests, the probe)
//   auto enc = mlkem768::Encapsulate(pair->publicKey);     // the server side: ciphertext + secret
//   auto secret = mlkem768::Decapsulate(pair->secretKey.View(), enc->ciphertext);
//
// Every operation on secret data runs in time independent of it (no secret-dependent branch or
// table index), and every intermediate secret is wiped. Encapsulation checks the encapsulation
// key as the standard requires (size, and every coefficient below q); decapsulation checks the
// sizes and the stored key hash, and answers a forged ciphertext with the implicit-rejection
// secret rather than an error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::ssh::mlkem768 {

inline constexpr std::size_t kPublicKeySize = 1184;
inline constexpr std::size_t kSecretKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;
inline constexpr std::size_t kSeedSize = 64;      // d || z of the key generation
inline constexpr std::size_t kMessageSize = 32;   // m of the encapsulation

inline const Error ErrInvalidKey = NewSentinel("ml-kem-768: invalid key");
inline const Error ErrInvalidCiphertext = NewSentinel("ml-kem-768: invalid ciphertext size");

struct KeyPair {
  Bytes publicKey;         // kPublicKeySize bytes
  SecretBytes secretKey;   // kSecretKeySize bytes
};

struct Encapsulation {
  Bytes ciphertext;          // kCiphertextSize bytes
  SecretBytes sharedSecret;  // kSharedSecretSize bytes
};

// Key generation from fresh randomness, and deterministically from the 64-byte seed d || z.
Result<KeyPair> Generate();
KeyPair GenerateFromSeed(std::span<const std::uint8_t, kSeedSize> seed);

// Encapsulation to a peer's key; ErrInvalidKey (wrapped) for a key of the wrong size or one whose
// coefficients are not all below q.
Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> publicKey);
Result<Encapsulation> EncapsulateWith(std::span<const std::uint8_t> publicKey,
                                      std::span<const std::uint8_t, kMessageSize> message);

// Decapsulation; ErrInvalidKey / ErrInvalidCiphertext for inputs of the wrong size or a secret key
// whose embedded public-key hash does not match.
Result<SecretBytes> Decapsulate(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> ciphertext);

}  // namespace vexil::ssh::mlkem768
