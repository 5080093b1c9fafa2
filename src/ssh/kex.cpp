#include "ssh/kex.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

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

}  // namespace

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
  static const std::vector<std::string> kexSupported{std::string(kKexCurve25519), std::string(kKexCurve25519LibSSH)};
  static const std::vector<std::string> hostKeySupported{"ssh-ed25519"};
  static const std::vector<std::string> compressionSupported{"none"};
  Algorithms a;
  auto kex = choose("key exchange", client.kexAlgorithms, server.kexAlgorithms, kexSupported);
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

Sha256Digest ExchangeHash(const ExchangeHashInput& in) {
  Writer w(2048);
  w.String(in.clientVersion).String(in.serverVersion);
  w.String(in.clientKexInit).String(in.serverKexInit);
  w.String(in.hostKey).String(in.clientPublic).String(in.serverPublic);
  w.Raw(in.sharedSecretMpint);
  Sha256Digest h = Sha256(w.Data());
  SecureWipe(w.Data());
  return h;
}

SecretBytes DeriveKey(std::span<const std::uint8_t> k, std::span<const std::uint8_t> h, char letter,
                      std::span<const std::uint8_t> sessionId, std::size_t size) {
  Bytes out;
  Sha256Hasher hasher;
  hasher.Update(k);
  hasher.Update(h);
  std::uint8_t l = static_cast<std::uint8_t>(letter);
  hasher.Update(std::span(&l, 1));
  hasher.Update(sessionId);
  Sha256Digest d = hasher.Final();
  out.insert(out.end(), d.begin(), d.end());
  while (out.size() < size) {
    hasher.Update(k);
    hasher.Update(h);
    hasher.Update(out);
    d = hasher.Final();
    out.insert(out.end(), d.begin(), d.end());
  }
  OPENSSL_cleanse(d.data(), d.size());
  SecretBytes key(std::span<const std::uint8_t>(out).first(size));
  SecureWipe(out);
  return key;
}

SessionKeys DeriveSessionKeys(const Algorithms& algs, std::span<const std::uint8_t> k, std::span<const std::uint8_t> h,
                              std::span<const std::uint8_t> sessionId) {
  auto direction = [&](const CipherSpec* c, const MacSpec* m, char ivLetter, char keyLetter, char macLetter) {
    DirectionKeys d;
    d.iv = DeriveKey(k, h, ivLetter, sessionId, c->ivSize);
    d.key = DeriveKey(k, h, keyLetter, sessionId, c->keySize);
    if (m != nullptr) d.macKey = DeriveKey(k, h, macLetter, sessionId, m->keySize);
    return d;
  };
  SessionKeys keys;
  keys.clientToServer = direction(algs.cipherClientToServer, algs.macClientToServer, 'A', 'C', 'E');
  keys.serverToClient = direction(algs.cipherServerToClient, algs.macServerToClient, 'B', 'D', 'F');
  return keys;
}

}  // namespace vexil::ssh
