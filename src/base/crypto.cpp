#include "base/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vexil {

namespace {

std::string openSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

void CryptoFatal(const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, openSSLError().c_str());
  std::abort();
}

Error FillRandom(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length: fill in chunks.
  constexpr std::size_t kChunk = 1 << 30;
  while (!out.empty()) {
    std::size_t n = out.size() < kChunk ? out.size() : kChunk;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Errorf("generate random bytes: %s", openSSLError());
    }
    out = out.subspan(n);
  }
  return Error();
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  if (FillRandom(out)) CryptoFatal("random generator failed");
  return out;
}

void SecureWipe(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

void SecureWipe(std::string& text) {
  text.resize(text.capacity());  // never reallocates; makes the whole buffer addressable
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void SecureWipe(Bytes& data) {
  data.resize(data.capacity());
  SecureWipe(std::span<std::uint8_t>(data));
  data.clear();
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(AsBytes(a), AsBytes(b));
}

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    CryptoFatal("SHA-256");
  }
  return out;
}

struct Sha256Hasher::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;

  void Init() {
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) CryptoFatal("SHA-256 init");
  }
};

Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) { impl_->Init(); }
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::span<const std::uint8_t> data) {
  if (!impl_) {  // moved from: start over rather than crash
    impl_ = std::make_unique<Impl>();
    impl_->Init();
  }
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) CryptoFatal("SHA-256 update");
}

Sha256Digest Sha256Hasher::Final() {
  if (!impl_) {
    impl_ = std::make_unique<Impl>();
    impl_->Init();
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    CryptoFatal("SHA-256 final");
  }
  impl_->Init();
  return out;
}

Sha256Digest HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  std::size_t len = 0;
  // EVP_Q_mac wants non-null pointers even for empty inputs.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  const std::uint8_t* d = data.empty() ? &kEmpty : data.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), d, data.size(),
                out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    CryptoFatal("HMAC-SHA-256");
  }
  return out;
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}
SecretBytes::SecretBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
SecretBytes::SecretBytes(Bytes&& data) : bytes_(std::move(data)) { SecureWipe(data); }
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  SecureWipe(other.bytes_);
}
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    SecureWipe(bytes_);
    bytes_ = std::move(other.bytes_);
    SecureWipe(other.bytes_);
  }
  return *this;
}
SecretBytes::~SecretBytes() { SecureWipe(bytes_); }

SecretString::SecretString(std::string_view text) : text_(text) {}
SecretString::SecretString(std::string&& text) : text_(std::move(text)) { SecureWipe(text); }
SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) {
  SecureWipe(other.text_);
}
SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    SecureWipe(text_);
    text_ = std::move(other.text_);
    SecureWipe(other.text_);
  }
  return *this;
}
SecretString::~SecretString() { SecureWipe(text_); }

}  // namespace vexil
