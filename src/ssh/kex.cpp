#include "ssh/kex.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "ssh/mlkem768.hpp"
#include "ssh/sntrup761.hpp"
#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace {

std::string listText(const std::vector<std::string>& names) { return "[" + JoinNameList(names) + "]"; }

Result<std::string> choose(std::string_view what, const std::vector<std::string>& client,
                           const std::vector<std::string>& server,
                           const std::vector<std::string>& supported) {
  for (const auto& name : client) {
    if (std::find(server.begin(), server.end(), name) != server.end() &&
        std::find(supported.begin(), supported.end(), name) != supported.end()) {
      return name;
    }
  }
  return Errorf("%w for %s; client offered: %s, server offered: %s", ErrNoCommonAlgorithm, what, listText(client),
                listText(server));
}

enum class Kem { kNone, kMlKem768, kSntrup761 };

struct Method {
  std::string_view name;
  KexHash hash;
  Kem kem;
};

constexpr Method kMethods[] = {
    {kKexMlKem768X25519, KexHash::kSha256, Kem::kMlKem768},
    {kKexSntrup761X25519, KexHash::kSha512, Kem::kSntrup761},
    {kKexSntrup761X25519OpenSSH, KexHash::kSha512, Kem::kSntrup761},
    {kKexCurve25519, KexHash::kSha256, Kem::kNone},
    {kKexCurve25519LibSSH, KexHash::kSha256, Kem::kNone},
};

const Method* findMethod(std::string_view name) {
  for (const auto& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::size_t kemPublicKeySize(Kem kem) {
  return kem == Kem::kMlKem768 ? mlkem768::kPublicKeySize : kem == Kem::kSntrup761 ? sntrup761::kPublicKeySize : 0;
}

std::size_t kemCiphertextSize(Kem kem) {
  return kem == Kem::kMlKem768 ? mlkem768::kCiphertextSize : kem == Kem::kSntrup761 ? sntrup761::kCiphertextSize : 0;
}

// The KEM halves, one shape for both.
struct KemKeys {
  Bytes publicKey;
  SecretBytes secretKey;
};
struct KemOutput {
  Bytes ciphertext;
  SecretBytes secret;
};

Result<KemKeys> kemGenerate(Kem kem) {
  if (kem == Kem::kMlKem768) {
    auto p = mlkem768::Generate();
    if (!p) return p.error();
    return KemKeys{std::move(p->publicKey), std::move(p->secretKey)};
  }
  auto p = sntrup761::Generate();
  if (!p) return p.error();
  return KemKeys{std::move(p->publicKey), std::move(p->secretKey)};
}

Result<KemOutput> kemEncapsulate(Kem kem, std::span<const std::uint8_t> publicKey) {
  if (kem == Kem::kMlKem768) {
    auto e = mlkem768::Encapsulate(publicKey);
    if (!e) return e.error();
    return KemOutput{std::move(e->ciphertext), std::move(e->sharedSecret)};
  }
  auto e = sntrup761::Encapsulate(publicKey);
  if (!e) return e.error();
  return KemOutput{std::move(e->ciphertext), std::move(e->sharedSecret)};
}

Result<SecretBytes> kemDecapsulate(Kem kem, std::span<const std::uint8_t> secretKey,
                                   std::span<const std::uint8_t> ciphertext) {
  if (kem == Kem::kMlKem768) return mlkem768::Decapsulate(secretKey, ciphertext);
  return sntrup761::Decapsulate(secretKey, ciphertext);
}

const EVP_MD* digestOf(KexHash hash) { return hash == KexHash::kSha512 ? EVP_sha512() : EVP_sha256(); }

// A running SHA-256 or SHA-512.
class Digest {
 public:
  explicit Digest(KexHash hash) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free), md_(digestOf(hash)) { Reset(); }
  void Reset() { EVP_DigestInit_ex(ctx_.get(), md_, nullptr); }
  void Update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // The digest; the hash starts over.
  Bytes Final() {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_)));
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    Reset();
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  const EVP_MD* md_;
};

// A hybrid's K: HASH(kem secret || X25519 secret) as a string.
SecretBytes hybridSecret(KexHash hash, std::span<const std::uint8_t> kemSecret,
                         std::span<const std::uint8_t> x25519Secret) {
  Digest d(hash);
  d.Update(kemSecret);
  d.Update(x25519Secret);
  SecretBytes digest(d.Final());
  Writer w(4 + digest.size());
  w.String(digest.View());
  return SecretBytes(w.Take());
}

Error malformed(std::string_view method, std::string_view what, std::size_t size) {
  return Errorf("%w: %s: %s of %d bytes", ErrProtocol, method, what, size);
}

}  // namespace

const std::vector<std::string>& SupportedKex() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& m : kMethods) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

KexHash KexHashOf(std::string_view method) {
  const Method* m = findMethod(method);
  return m != nullptr ? m->hash : KexHash::kSha256;
}

Result<KexInit> KexInit::Parse(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  KexInit k;
  if (r.Byte() != kMsgKexInit) return Errorf("%w: not a key exchange init message", ErrProtocol);
  auto cookie = r.Rest();
  if (cookie.size() < 16) return Errorf("%w: short key exchange init message", ErrProtocol);
  std::copy(cookie.begin(), cookie.begin() + 16, k.cookie.begin());
  Reader body(cookie.subspan(16));
  k.kexAlgorithms = body.NameList();
  k.hostKeyAlgorithms = body.NameList();
  k.ciphersClientToServer = body.NameList();
  k.ciphersServerToClient = body.NameList();
  k.macsClientToServer = body.NameList();
  k.macsServerToClient = body.NameList();
  k.compressionClientToServer = body.NameList();
  k.compressionServerToClient = body.NameList();
  k.languagesClientToServer = body.NameList();
  k.languagesServerToClient = body.NameList();
  k.firstKexPacketFollows = body.Bool();
  k.reserved = body.Uint32();
  // Trailing bytes are allowed (RFC 4253 leaves room for extensions); malformed lists are not.
  if (!body.Ok()) return Errorf("%w: malformed key exchange init message", ErrProtocol);
  return k;
}

Bytes KexInit::Marshal() const {
  Writer w(512);
  w.Byte(kMsgKexInit).Raw(cookie);
  w.NameList(kexAlgorithms).NameList(hostKeyAlgorithms);
  w.NameList(ciphersClientToServer).NameList(ciphersServerToClient);
  w.NameList(macsClientToServer).NameList(macsServerToClient);
  w.NameList(compressionClientToServer).NameList(compressionServerToClient);
  w.NameList(languagesClientToServer).NameList(languagesServerToClient);
  w.Bool(firstKexPacketFollows).Uint32(reserved);
  return w.Take();
}

bool KexInit::Offers(std::string_view kexName) const {
  return std::find(kexAlgorithms.begin(), kexAlgorithms.end(), kexName) != kexAlgorithms.end();
}

Result<Algorithms> Negotiate(const KexInit& client, const KexInit& server) {
  static const std::vector<std::string> hostKeySupported{"ssh-ed25519"};
  static const std::vector<std::string> compressionSupported{"none"};
  Algorithms a;
  auto kex = choose("key exchange", client.kexAlgorithms, server.kexAlgorithms, SupportedKex());
  if (!kex) return kex.error();
  a.kex = *kex;
  auto hk = choose("host key", client.hostKeyAlgorithms, server.hostKeyAlgorithms, hostKeySupported);
  if (!hk) return hk.error();
  a.hostKey = *hk;
  auto cc = choose("client to server cipher", client.ciphersClientToServer, server.ciphersClientToServer,
                   SupportedCiphers());
  if (!cc) return cc.error();
  auto sc = choose("server to client cipher", client.ciphersServerToClient, server.ciphersServerToClient,
                   SupportedCiphers());
  if (!sc) return sc.error();
  a.cipherClientToServer = FindCipher(*cc);
  a.cipherServerToClient = FindCipher(*sc);
  if (!a.cipherClientToServer->aead) {
    auto m = choose("client to server MAC", client.macsClientToServer, server.macsClientToServer, SupportedMacs());
    if (!m) return m.error();
    a.macClientToServer = FindMac(*m);
  }
  if (!a.cipherServerToClient->aead) {
    auto m = choose("server to client MAC", client.macsServerToClient, server.macsServerToClient, SupportedMacs());
    if (!m) return m.error();
    a.macServerToClient = FindMac(*m);
  }
  auto c1 = choose("client to server compression", client.compressionClientToServer,
                   server.compressionClientToServer, compressionSupported);
  if (!c1) return c1.error();
  auto c2 = choose("server to client compression", client.compressionServerToClient,
                   server.compressionServerToClient, compressionSupported);
  if (!c2) return c2.error();
  return a;
}

Result<X25519> X25519::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (k == nullptr) {
    ERR_clear_error();
    return Error::New("ssh: generate X25519 key failed");
  }
  std::shared_ptr<EVP_PKEY> key(k, EVP_PKEY_free);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != pub.size()) {
    ERR_clear_error();
    return Error::New("ssh: X25519 public key unavailable");
  }
  return X25519(std::move(key), pub);
}

Result<SecretBytes> X25519::Agree(std::span<const std::uint8_t> peer) const {
  if (peer.size() != 32) return Errorf("%w: invalid X25519 public value size %d", ErrProtocol, peer.size());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> peerKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                             EVP_PKEY_CTX_free);
  SecretBytes secret(32);
  std::size_t len = secret.size();
  bool ok = peerKey && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == 32;
  if (!ok) {
    ERR_clear_error();
    return Errorf("%w: X25519 key agreement failed", ErrProtocol);
  }
  std::uint8_t any = 0;
  for (auto b : secret.View()) any |= b;
  if (any == 0) return Errorf("%w: X25519 shared secret is zero", ErrProtocol);
  return secret;
}

SecretBytes EncodeSharedSecret(std::span<const std::uint8_t> secret) {
  Writer w(40);
  w.MpintUnsigned(secret);
  return SecretBytes(w.Take());
}

struct KexClient::State {
  const Method* method = nullptr;
  X25519 x25519;
  SecretBytes kemSecretKey;
};

KexClient::KexClient(std::unique_ptr<State> state, Bytes init) : state_(std::move(state)), init_(std::move(init)) {}
KexClient::KexClient(KexClient&&) noexcept = default;
KexClient& KexClient::operator=(KexClient&&) noexcept = default;
KexClient::~KexClient() = default;

Result<KexClient> KexClient::Start(std::string_view method) {
  const Method* m = findMethod(method);
  if (m == nullptr) return Errorf("ssh: unsupported key exchange method %q", method);
  auto eph = X25519::Generate();
  if (!eph) return eph.error();
  Bytes init;
  SecretBytes kemSecretKey;
  if (m->kem != Kem::kNone) {
    auto pair = kemGenerate(m->kem);
    if (!pair) return pair.error();
    init = std::move(pair->publicKey);
    kemSecretKey = std::move(pair->secretKey);
  }
  init.insert(init.end(), eph->Public().begin(), eph->Public().end());
  auto state = std::make_unique<State>(State{m, std::move(*eph), std::move(kemSecretKey)});
  return KexClient(std::move(state), std::move(init));
}

Result<SecretBytes> KexClient::Finish(std::span<const std::uint8_t> serverReply) const {
  const Method& m = *state_->method;
  const std::size_t ciphertextSize = kemCiphertextSize(m.kem);
  if (serverReply.size() != ciphertextSize + 32) return malformed(m.name, "server reply", serverReply.size());
  auto shared = state_->x25519.Agree(serverReply.subspan(ciphertextSize));
  if (!shared) return shared.error();
  if (m.kem == Kem::kNone) return EncodeSharedSecret(shared->View());
  auto ciphertext = serverReply.first(ciphertextSize);
  auto kemSecret = kemDecapsulate(m.kem, state_->kemSecretKey.View(), ciphertext);
  if (!kemSecret) return Errorf("%w: %s: %w", ErrProtocol, m.name, kemSecret.error());
  return hybridSecret(m.hash, kemSecret->View(), shared->View());
}

Result<KexServerResult> KexRespond(std::string_view method, std::span<const std::uint8_t> clientInit) {
  const Method* m = findMethod(method);
  if (m == nullptr) return Errorf("ssh: unsupported key exchange method %q", method);
  const std::size_t publicKeySize = kemPublicKeySize(m->kem);
  if (clientInit.size() != publicKeySize + 32) return malformed(m->name, "client public value", clientInit.size());
  auto eph = X25519::Generate();
  if (!eph) return eph.error();
  auto shared = eph->Agree(clientInit.subspan(publicKeySize));
  if (!shared) return shared.error();
  KexServerResult out;
  if (m->kem == Kem::kNone) {
    out.reply.assign(eph->Public().begin(), eph->Public().end());
    out.sharedSecret = EncodeSharedSecret(shared->View());
    return out;
  }
  auto publicKey = clientInit.first(publicKeySize);
  auto enc = kemEncapsulate(m->kem, publicKey);
  if (!enc) return Errorf("%w: %s: %w", ErrProtocol, m->name, enc.error());
  out.reply = std::move(enc->ciphertext);
  out.reply.insert(out.reply.end(), eph->Public().begin(), eph->Public().end());
  out.sharedSecret = hybridSecret(m->hash, enc->secret.View(), shared->View());
  return out;
}

Bytes ExchangeHash(KexHash hash, const ExchangeHashInput& in) {
  Writer w(4096);
  w.String(in.clientVersion).String(in.serverVersion);
  w.String(in.clientKexInit).String(in.serverKexInit);
  w.String(in.hostKey).String(in.clientPublic).String(in.serverPublic);
  w.Raw(in.sharedSecret);
  Digest d(hash);
  d.Update(w.Data());
  SecureWipe(w.Data());
  return d.Final();
}

SecretBytes DeriveKey(KexHash hash, std::span<const std::uint8_t> k, std::span<const std::uint8_t> h, char letter,
                      std::span<const std::uint8_t> sessionId, std::size_t size) {
  Digest d(hash);
  d.Update(k);
  d.Update(h);
  std::uint8_t l = static_cast<std::uint8_t>(letter);
  d.Update(std::span(&l, 1));
  d.Update(sessionId);
  Bytes out = d.Final();
  while (out.size() < size) {
    d.Update(k);
    d.Update(h);
    d.Update(out);
    Bytes more = d.Final();
    out.insert(out.end(), more.begin(), more.end());
    SecureWipe(more);
  }
  SecretBytes key(std::span<const std::uint8_t>(out).first(size));
  SecureWipe(out);
  return key;
}

SessionKeys DeriveSessionKeys(const Algorithms& algs, std::span<const std::uint8_t> k, std::span<const std::uint8_t> h,
                              std::span<const std::uint8_t> sessionId) {
  const KexHash hash = KexHashOf(algs.kex);
  auto direction = [&](const CipherSpec* c, const MacSpec* m, char ivLetter, char keyLetter, char macLetter) {
    DirectionKeys d;
    d.iv = DeriveKey(hash, k, h, ivLetter, sessionId, c->ivSize);
    d.key = DeriveKey(hash, k, h, keyLetter, sessionId, c->keySize);
    if (m != nullptr) d.macKey = DeriveKey(hash, k, h, macLetter, sessionId, m->keySize);
    return d;
  };
  SessionKeys keys;
  keys.clientToServer = direction(algs.cipherClientToServer, algs.macClientToServer, 'A', 'C', 'E');
  keys.serverToClient = direction(algs.cipherServerToClient, algs.macServerToClient, 'B', 'D', 'F');
  return keys;
}

}  // namespace vexil::ssh
