#pragma once
// Streamlined NTRU Prime sntrup761, the post-quantum half of "sntrup761x25519-sha512".
//
//   auto pair = sntrup761::Generate();                     // the client side (tests, the probe)
//   auto enc = sntrup761::Encapsulate(pair->publicKey);    // the server side: ciphertext + secret
//   auto secret = sntrup761::Decapsulate(pair->secretKey.View(), enc->ciphertext);
//
// Every operation on secret data runs in time independent of it (no secret-dependent branch or
// table index), and every intermediate secret is wiped. Encapsulation checks the public key's
// length and encoding; decapsulation answers a forged ciphertext with the implicit-rejection
// secret rather than an error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::ssh::sntrup761 {

inline constexpr std::size_t kPublicKeySize = 1158;
inline constexpr std::size_t kSecretKeySize = 1763;
inline constexpr std::size_t kCiphertextSize = 1039;
inline constexpr std::size_t kSharedSecretSize = 32;

inline const Error ErrInvalidKey = NewSentinel("sntrup761: invalid key");
inline const Error ErrInvalidCiphertext = NewSentinel("sntrup761: invalid ciphertext size");

struct KeyPair {
  Bytes publicKey;         // kPublicKeySize bytes
  SecretBytes secretKey;   // kSecretKeySize bytes
};

struct Encapsulation {
  Bytes ciphertext;          // kCiphertextSize bytes
  SecretBytes sharedSecret;  // kSharedSecretSize bytes
};

// The source of random bytes; tests pass a deterministic one. The default is FillRandom. A given
// source is asked for 4 bytes per random 32-bit word and for the 191 bytes of rho at once, in the
// order of the reference implementation, so that the NIST test generator reproduces the published
// known answers.
using RandomSource = std::function<Error(std::span<std::uint8_t>)>;

Result<KeyPair> Generate(const RandomSource& random = {});

// Encapsulation to a peer's key; ErrInvalidKey (wrapped) for a key of the wrong length or one
// that does not decode to coefficients in range: the decoder reduces out-of-range values, so a
// key is taken only when it is the encoding of the coefficients it decodes to (every encoder
// writes exactly that).
Result<Encapsulation> Encapsulate(std::span<const std::uint8_t> publicKey, const RandomSource& random = {});

// Decapsulation; ErrInvalidKey / ErrInvalidCiphertext for inputs of the wrong size.
Result<SecretBytes> Decapsulate(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> ciphertext);

}  // namespace vexil::ssh::sntrup761
