#pragma once
// Small cryptographic helpers on OpenSSL 3 (EVP, RAND_bytes, CRYPTO_memcmp, OPENSSL_cleanse):
// randomness, wiping, constant-time comparison, SHA-256 and HMAC-SHA-256, and owners for secrets
// that wipe their memory when they end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fills out from the system's cryptographic generator.
Error FillRandom(std::span<std::uint8_t> out);
// n random bytes. Without a working generator there is nothing safe to return, so a failure of
// the generator ends the process with a message on standard error.
Bytes RandomBytes(std::size_t n);

// Overwrites memory with zeros in a way the compiler cannot drop. The container overloads wipe
// the whole allocation (up to capacity) and leave the container empty.
void SecureWipe(std::span<std::uint8_t> data);
void SecureWipe(std::string& text);
void SecureWipe(Bytes& data);
// The same for a plain value in place (coefficient arrays, seeds, fixed buffers).
template <class T>
void SecureWipeValue(T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  SecureWipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
}

// Ends the process: for an OpenSSL operation that cannot fail short of a broken library or
// exhausted memory, and whose callers have no safe value to go on with.
[[noreturn]] void CryptoFatal(const char* what);

// True when a and b have the same length and contents. For equal lengths the time taken does not
// depend on the contents; only the lengths are compared early.
bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

Sha256Digest Sha256(std::span<const std::uint8_t> data);
inline Sha256Digest Sha256(std::string_view text) { return Sha256(AsBytes(text)); }

// Incremental SHA-256 (for files and streams).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::span<const std::uint8_t> data);
  void Update(std::string_view text) { Update(AsBytes(text)); }
  // The digest of everything given so far; the hasher then starts over.
  Sha256Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Owns secret bytes; wipes them when it ends, when it is assigned over and when it is moved from.
// Copies are explicit (Clone) so that secrets do not spread by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);                    // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> data);  // copies
  explicit SecretBytes(Bytes&& data);                        // adopts; `data` is left empty
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  SecretBytes Clone() const { return SecretBytes(View()); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<std::uint8_t> Span() { return bytes_; }
  std::span<const std::uint8_t> View() const { return bytes_; }
  // Wipes and empties.
  void Clear() { SecureWipe(bytes_); }

 private:
  Bytes bytes_;
};

// The same for text (passwords, codes, tokens).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);  // copies
  explicit SecretString(std::string&& text);     // adopts; `text` is wiped and left empty
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  SecretString Clone() const { return SecretString(View()); }
  std::string_view View() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Wipes and empties.
  void Clear() { SecureWipe(text_); }

 private:
  std::string text_;
};

}  // namespace vexil
