#include "ssh/private_key.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>

#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace {

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kMaxKeyFile = 64 * 1024;

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

struct OpenSSHKey {
  SecretBytes seed;
  Bytes publicWire;  // the file's public key
  Bytes publicRaw;   // the copy inside the private section
};

// The body of an "openssh-key-v1" file (after base64 decoding).
Result<OpenSSHKey> openSSHKey(std::span<const std::uint8_t> blob) {
  if (blob.size() < kOpenSSHMagic.size() || AsText(blob.first(kOpenSSHMagic.size())) != kOpenSSHMagic) {
    return Error::New("ssh: invalid OpenSSH private key");
  }
  Reader r(blob.subspan(kOpenSSHMagic.size()));
  auto cipher = r.StringText();
  auto kdf = r.StringText();
  (void)r.String();  // kdf options
  std::uint32_t count = r.Uint32();
  auto publicWire = r.String();
  auto priv = r.String();
  if (!r.Ok()) return Error::New("ssh: invalid OpenSSH private key");
  if (cipher != "none" || kdf != "none") return ErrEncryptedKey;
  if (count != 1) return Error::New("ssh: OpenSSH private key files with several keys are not supported");
  Reader p(priv);
  std::uint32_t check1 = p.Uint32();
  std::uint32_t check2 = p.Uint32();
  auto type = p.StringText();
  auto pub = p.String();
  auto secret = p.String();
  (void)p.String();  // comment
  if (!p.Ok()) return Error::New("ssh: invalid OpenSSH private key");
  if (check1 != check2) return Error::New("ssh: invalid OpenSSH private key (check bytes differ)");
  if (type != kKeyAlgoEd25519) return Errorf("ssh: unsupported private key type %q", type);
  // The Ed25519 secret is seed || public key.
  if (pub.size() != kEd25519KeySize || secret.size() != 64 ||
      !std::equal(pub.begin(), pub.end(), secret.begin() + 32)) {
    return Error::New("ssh: invalid Ed25519 private key");
  }
  // The rest is padding 1, 2, 3, ...
  auto pad = p.Rest();
  for (std::size_t i = 0; i < pad.size(); ++i) {
    if (pad[i] != static_cast<std::uint8_t>(i + 1)) return Error::New("ssh: invalid OpenSSH private key padding");
  }
  OpenSSHKey key;
  key.seed = SecretBytes(secret.first(32));
  key.publicWire.assign(publicWire.begin(), publicWire.end());
  key.publicRaw.assign(pub.begin(), pub.end());
  return key;
}

}  // namespace

Result<PrivateKey> PrivateKey::fromPKey(std::shared_ptr<EVP_PKEY> key) {
  std::array<std::uint8_t, kEd25519KeySize> raw{};
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) != 1 || len != raw.size()) {
    ERR_clear_error();
    return Error::New("ssh: invalid Ed25519 private key");
  }
  auto pub = PublicKey::FromRaw(raw);
  if (!pub) return pub.error();
  return PrivateKey(std::move(key), *pub);
}

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) {
    ERR_clear_error();
    return Error::New("ssh: generate Ed25519 key failed");
  }
  return fromPKey(share(k));
}

Result<PrivateKey> PrivateKey::FromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return Errorf("ssh: invalid size %d for Ed25519 seed", seed.size());
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (k == nullptr) {
    ERR_clear_error();
    return Error::New("ssh: invalid Ed25519 seed");
  }
  return fromPKey(share(k));
}

Result<PrivateKey> PrivateKey::Parse(std::string_view text) {
  if (text.size() > kMaxKeyFile) return Error::New("ssh: private key file too large");
  auto begin = text.find(kOpenSSHBegin);
  if (begin != std::string_view::npos) {
    auto bodyStart = begin + kOpenSSHBegin.size();
    auto end = text.find(kOpenSSHEnd, bodyStart);
    if (end == std::string_view::npos) return Error::New("ssh: invalid OpenSSH private key");
    std::string body;
    for (char c : text.substr(bodyStart, end - bodyStart)) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') body.push_back(c);
    }
    auto blob = encoding::DecodeBase64Std(body);
    SecureWipe(body);
    if (!blob) return Error::New("ssh: invalid OpenSSH private key");
    auto parsed = openSSHKey(*blob);
    SecureWipe(*blob);
    if (!parsed) return parsed.error();
    auto key = FromSeed(parsed->seed.View());
    if (!key) return key.error();
    // The seed must be the one of the public key the file names (a damaged file must not
    // quietly become a different key).
    Bytes wire = key->Public().Wire();
    if (!std::equal(parsed->publicRaw.begin(), parsed->publicRaw.end(), key->Public().Raw().begin()) ||
        wire != parsed->publicWire) {
      return Error::New("ssh: Ed25519 private key does not match its public key");
    }
    return key;
  }
  if (text.find("-----BEGIN") == std::string_view::npos) return Error::New("ssh: no private key found");
  if (text.find("ENCRYPTED") != std::string_view::npos) return ErrEncryptedKey;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return Error::New("ssh: out of memory");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (k == nullptr) {
    ERR_clear_error();
    return Error::New("ssh: invalid PEM private key");
  }
  auto key = share(k);
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) return Error::New("ssh: only Ed25519 private keys are supported");
  return fromPKey(std::move(key));
}

SecretBytes PrivateKey::Seed() const {
  SecretBytes seed(32);
  std::size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &len) != 1 || len != 32) {
    ERR_clear_error();
    return SecretBytes();
  }
  return seed;
}

Bytes PrivateKey::Sign(std::span<const std::uint8_t> data) const {
  std::array<std::uint8_t, kEd25519SignatureSize> sig{};
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1 && len == sig.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // Ed25519 signing cannot fail for a valid key; an empty blob makes the peer refuse.
    ERR_clear_error();
    return {};
  }
  Writer w(4 + kKeyAlgoEd25519.size() + 4 + sig.size());
  w.String(kKeyAlgoEd25519).String(sig);
  return w.Take();
}

SecretString PrivateKey::MarshalOpenSSH(std::string_view comment) const {
  SecretBytes seed = Seed();
  Bytes pubWire = public_.Wire();
  Writer priv;
  Bytes checkBytes = RandomBytes(4);
  std::uint32_t check = bigendian::Uint32(checkBytes.data());
  priv.Uint32(check).Uint32(check).String(kKeyAlgoEd25519).String(public_.Raw());
  {
    Bytes secret(seed.View().begin(), seed.View().end());
    secret.insert(secret.end(), public_.Raw().begin(), public_.Raw().end());
    priv.String(secret);
    SecureWipe(secret);
  }
  priv.String(comment);
  for (std::uint8_t i = 1; priv.Data().size() % 8 != 0; ++i) priv.Byte(i);
  Writer file;
  file.Raw(AsBytes(kOpenSSHMagic)).String("none").String("none").String("").Uint32(1).String(pubWire).String(priv.Data());
  SecureWipe(priv.Data());
  std::string b64 = encoding::Base64Std(file.Data());
  SecureWipe(file.Data());
  std::string out(kOpenSSHBegin);
  out.push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out.push_back('\n');
  }
  out.append(kOpenSSHEnd);
  out.push_back('\n');
  SecureWipe(b64);
  return SecretString(std::move(out));
}

}  // namespace vexil::ssh
