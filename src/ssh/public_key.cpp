#include "ssh/public_key.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/big_endian.hpp"
#include "base/text.hpp"

namespace vexil::ssh {

namespace {

const Error kErrShortRead = NewSentinel("ssh: short read");

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, MDCtxFree>;

void appendString(Bytes& out, std::span<const std::uint8_t> data) {
  bigendian::AppendUint32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// Reads one SSH "string" (uint32 length + bytes) from the front of `in`.
std::optional<std::span<const std::uint8_t>> readString(std::span<const std::uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  std::size_t n = bigendian::Uint32(in.data());
  if (in.size() - 4 < n) return std::nullopt;
  auto value = in.subspan(4, n);
  in = in.subspan(4 + n);
  return value;
}

PKeyPtr rawEd25519(std::span<const std::uint8_t> raw) {
  return PKeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Splits off the first field up to a space or tab, honouring double quotes (with backslash
// escapes) as an options field may contain them. Returns nullopt for an unterminated quote.
std::optional<std::string_view> firstField(std::string_view line, bool quoted) {
  bool inQuote = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '\\' && inQuote && i + 1 < line.size()) {
      ++i;
      continue;
    }
    if (quoted && c == '"') {
      inQuote = !inQuote;
      continue;
    }
    if (!inQuote && isSpace(c)) return line.substr(0, i);
  }
  if (inQuote) return std::nullopt;
  return line;
}

// "ssh-ed25519 <base64> [comment]" with the key type already checked by the caller.
Result<PublicKey> parseKeyFields(std::string_view line, std::string* comment) {
  auto type = firstField(line, false);
  if (!type || *type != kKeyAlgoEd25519) return ErrNoKeyFound;
  std::string_view rest = TrimSpace(line.substr(type->size()));
  auto blobText = firstField(rest, false);
  if (!blobText || blobText->empty()) return ErrNoKeyFound;
  auto blob = encoding::DecodeBase64Std(*blobText);
  if (!blob) return ErrNoKeyFound;
  auto key = PublicKey::ParseWire(*blob);
  if (!key) return ErrNoKeyFound;
  if (comment != nullptr) *comment = std::string(TrimSpace(rest.substr(blobText->size())));
  return key;
}

}  // namespace

Result<PublicKey> PublicKey::FromRaw(std::span<const std::uint8_t> raw) {
  if (raw.size() != kEd25519KeySize) {
    return Errorf("ssh: invalid size %d for Ed25519 public key", raw.size());
  }
  if (!rawEd25519(raw)) {
    ERR_clear_error();
    return Error::New("ssh: invalid Ed25519 public key");
  }
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.raw_.begin());
  return key;
}

Result<PublicKey> PublicKey::ParseWire(std::span<const std::uint8_t> wire) {
  auto algo = readString(wire);
  if (!algo) return kErrShortRead;
  if (AsText(*algo) != kKeyAlgoEd25519) return Errorf("ssh: unknown key algorithm: %s", AsText(*algo));
  auto raw = readString(wire);
  if (!raw) return kErrShortRead;
  if (!wire.empty()) return Error::New("ssh: trailing junk in public key");
  return FromRaw(*raw);
}

Result<PublicKey> PublicKey::ParseAuthorizedKey(std::string_view text, std::string* comment) {
  while (!text.empty()) {
    std::string_view line = text;
    if (auto nl = text.find('\n'); nl != std::string_view::npos) {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
    } else {
      text = {};
    }
    if (auto cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (auto key = parseKeyFields(line, comment)) return key;
    // Perhaps an options field comes first.
    auto options = firstField(line, true);
    if (!options || options->size() == line.size()) continue;
    if (auto key = parseKeyFields(TrimSpace(line.substr(options->size())), comment)) return key;
  }
  return ErrNoKeyFound;
}

Bytes PublicKey::Wire() const {
  Bytes out;
  out.reserve(4 + kKeyAlgoEd25519.size() + 4 + kEd25519KeySize);
  appendString(out, AsBytes(kKeyAlgoEd25519));
  appendString(out, raw_);
  return out;
}

std::string PublicKey::Fingerprint() const { return FingerprintOf(Wire()); }

std::string FingerprintOf(std::span<const std::uint8_t> wire) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(wire.data(), wire.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size()) {
    return {};
  }
  return "SHA256:" + encoding::Base64StdRaw(digest);
}

std::string PublicKey::AuthorizedKey() const {
  return std::string(kKeyAlgoEd25519) + " " + encoding::Base64Std(Wire());
}

Error PublicKey::Verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  auto format = readString(signature);
  if (!format) return kErrShortRead;
  auto blob = readString(signature);
  if (!blob) return kErrShortRead;
  if (!signature.empty()) return Error::New("ssh: trailing junk in signature");
  if (AsText(*format) != kKeyAlgoEd25519) {
    return Errorf("ssh: signature type %s for key type %s", AsText(*format), kKeyAlgoEd25519);
  }
  return VerifyRaw(message, *blob);
}

Error PublicKey::VerifyRaw(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (signature.size() != kEd25519SignatureSize) {
    return Errorf("ssh: invalid size %d for Ed25519 signature", signature.size());
  }
  PKeyPtr pkey = rawEd25519(raw_);
  MDCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return Error::New("ssh: out of memory");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    ERR_clear_error();
    return ErrSignatureInvalid;
  }
  return {};
}

}  // namespace vexil::ssh
