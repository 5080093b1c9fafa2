// The protocol's building blocks: wire encoding, the packet codec with every cipher and MAC,
// key exchange pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/cipher.hpp"
#include "ssh/kex.hpp"
#include "ssh/wire.hpp"

namespace vexil::ssh {
namespace {

Bytes bytesOf(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(WireTest, ReaderStopsAtTheEndAndReportsIt) {
  Writer w;
  w.Byte(7).Bool(true).Uint32(0x01020304).Uint64(0x1122334455667788ull).String("abc").NameList({"a", "b-c"});
  Reader r(w.Data());
  EXPECT_EQ(r.Byte(), 7);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.Uint32(), 0x01020304u);
  EXPECT_EQ(r.Uint64(), 0x1122334455667788ull);
  EXPECT_EQ(r.StringText(), "abc");
  EXPECT_EQ(r.NameList(), (std::vector<std::string>{"a", "b-c"}));
  EXPECT_TRUE(r.Done());
  // Past the end: failed, and empty values from then on.
  EXPECT_EQ(r.Uint32(), 0u);
  EXPECT_FALSE(r.Ok());

  struct Case {
    const char* name;
    Bytes input;
  };
  const Case bad[] = {
      {"string longer than the input", bytesOf({0, 0, 0, 5, 'a', 'b'})},
      {"length beyond 2^31", bytesOf({0xff, 0xff, 0xff, 0xff, 'a'})},
      {"short length", bytesOf({0, 0, 1})},
      {"empty name in a name-list", bytesOf({0, 0, 0, 3, 'a', ',', ','})},
      {"trailing comma in a name-list", bytesOf({0, 0, 0, 2, 'a', ','})},
  };
  for (const auto& c : bad) {
    Reader rr(c.input);
    (void)rr.NameList();
    EXPECT_FALSE(rr.Ok()) << c.name;
  }
}

TEST(WireTest, MpintFollowsRfc4251) {
  struct Case {
    Bytes magnitude;
    Bytes wire;
  };
  const Case cases[] = {
      {{}, bytesOf({0, 0, 0, 0})},
      {bytesOf({0, 0}), bytesOf({0, 0, 0, 0})},
      {bytesOf({0x09, 0xa3}), bytesOf({0, 0, 0, 2, 0x09, 0xa3})},
      {bytesOf({0x80}), bytesOf({0, 0, 0, 2, 0x00, 0x80})},
      {bytesOf({0x00, 0x00, 0xff, 0x01}), bytesOf({0, 0, 0, 3, 0x00, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    Writer w;
    w.MpintUnsigned(c.magnitude);
    EXPECT_EQ(w.Data(), c.wire) << encoding::Hex(c.magnitude);
  }
}

struct Suite {
  std::string_view cipher;
  std::string_view mac;  // empty for AEAD
};

const Suite kSuites[] = {
    {kCipherChaCha20Poly1305, ""},       {kCipherAes256Gcm, ""},
    {kCipherAes128Gcm, ""},              {kCipherAes256Ctr, kMacHmacSha256Etm},
    {kCipherAes128Ctr, kMacHmacSha512Etm}, {kCipherAes256Ctr, kMacHmacSha256},
    {kCipherAes128Ctr, kMacHmacSha512},
};

DirectionKeys keysFor(const Suite& s, std::uint8_t seed) {
  const CipherSpec* c = FindCipher(s.cipher);
  const MacSpec* m = s.mac.empty() ? nullptr : FindMac(s.mac);
  DirectionKeys k;
  Bytes iv(c->ivSize), key(c->keySize), mac(m ? m->keySize : 0);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 3 + i);
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<std::uint8_t>(seed * 7 + i);
  k.iv = SecretBytes(iv);
  k.key = SecretBytes(key);
  k.macKey = SecretBytes(mac);
  return k;
}

struct Pair {
  PacketEncoder enc;
  PacketDecoder dec;
};

std::unique_ptr<Pair> pairFor(const Suite& s) {
  auto p = std::make_unique<Pair>();
  const CipherSpec* c = FindCipher(s.cipher);
  const MacSpec* m = s.mac.empty() ? nullptr : FindMac(s.mac);
  auto e = NewPacketCipher(*c, m, keysFor(s, 1), true);
  auto d = NewPacketCipher(*c, m, keysFor(s, 1), false);
  EXPECT_TRUE(e.ok() && d.ok());
  p->enc.SetCipher(std::move(*e));
  p->dec.SetCipher(std::move(*d));
  return p;
}

Bytes payloadOf(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

TEST(PacketCodecTest, EverySuiteCarriesPacketsOfEverySize) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(std::string(s.cipher) + " " + std::string(s.mac));
    auto p = pairFor(s);
    Bytes wire;
    std::vector<Bytes> sent;
    for (std::size_t n : std::vector<std::size_t>{1, 2, 15, 16, 17, 255, 4096, 32768, kMaxChannelPacket + 13}) {
      sent.push_back(payloadOf(n, static_cast<std::uint8_t>(n)));
      ASSERT_FALSE(p->enc.Encode(sent.back(), wire));
    }
    // Fed in uneven pieces, as a socket delivers them.
    std::size_t got = 0, at = 0, step = 1;
    while (got < sent.size()) {
      auto next = p->dec.Next();
      ASSERT_TRUE(next.ok()) << next.error().Message();
      if (*next) {
        EXPECT_EQ((*next)->payload, sent[got]) << "packet " << got;
        EXPECT_EQ((*next)->seq, got);
        ++got;
        continue;
      }
      ASSERT_LT(at, wire.size()) << "decoder wants more than was sent";
      std::size_t n = std::min(step, wire.size() - at);
      p->dec.Append(std::span(wire).subspan(at, n));
      at += n;
      step = step * 3 % 1000 + 1;
    }
    EXPECT_EQ(at, wire.size());
  }
}

TEST(PacketCodecTest, TamperingIsDetected) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(std::string(s.cipher) + " " + std::string(s.mac));
    Bytes clean;
    {
      auto p = pairFor(s);
      ASSERT_FALSE(p->enc.Encode(payloadOf(100, 5), clean));
    }
    // Every byte after the length field: the body and the MAC or tag.
    for (std::size_t i = 4; i < clean.size(); i += 7) {
      auto p = pairFor(s);
      Bytes wire = clean;
      wire[i] ^= 0x40;
      p->dec.Append(wire);
      auto next = p->dec.Next();
      ASSERT_FALSE(next.ok()) << "byte " << i;
      EXPECT_TRUE(Is(next.error(), ErrMacMismatch)) << next.error().Message();
    }
  }
}

TEST(PacketCodecTest, KeysOfTheWrongSideDoNotOpen) {
  for (const auto& s : kSuites) {
    SCOPED_TRACE(std::string(s.cipher));
    const CipherSpec* c = FindCipher(s.cipher);
    const MacSpec* m = s.mac.empty() ? nullptr : FindMac(s.mac);
    PacketEncoder enc;
    PacketDecoder dec;
    enc.SetCipher(std::move(*NewPacketCipher(*c, m, keysFor(s, 1), true)));
    dec.SetCipher(std::move(*NewPacketCipher(*c, m, keysFor(s, 2), false)));
    Bytes wire;
    ASSERT_FALSE(enc.Encode(payloadOf(64, 1), wire));
    // Enough bytes for any length the wrong keys may read.
    wire.resize(wire.size() + kMaxPacketLength + 128);
    dec.Append(wire);
    auto next = dec.Next();
    ASSERT_FALSE(next.ok());
  }
}

TEST(PacketCodecTest, UnencryptedFramingRulesAreEnforced) {
  struct Case {
    const char* name;
    Bytes wire;
    Error want;
  };
  // Packets of the initial "none" cipher: uint32 length, byte padding, payload, padding.
  auto packet = [](std::uint32_t length, std::uint8_t padding, std::size_t bodyBytes) {
    Bytes b(4 + bodyBytes, 0);
    bigendian::PutUint32(b.data(), length);
    if (bodyBytes > 0) b[4] = padding;
    return b;
  };
  const Case cases[] = {
      {"length beyond the maximum", packet(kMaxPacketLength + 4, 4, 0), ErrPacketTooLarge},
      {"huge length", packet(0xfffffff0u, 4, 0), ErrPacketTooLarge},
      {"length not a multiple of 8 with its field", packet(13, 4, 13), ErrProtocol},
      {"padding shorter than 4", packet(12, 3, 12), ErrProtocol},
      {"padding longer than the packet", packet(12, 12, 12), ErrProtocol},
      {"length too small", packet(4, 4, 4), ErrProtocol},
  };
  for (const auto& c : cases) {
    PacketDecoder dec;
    dec.Append(c.wire);
    auto next = dec.Next();
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_TRUE(Is(next.error(), c.want)) << c.name << ": " << next.error().Message();
  }
  // A well-formed one passes.
  PacketDecoder dec;
  dec.Append(packet(12, 10, 12));
  auto ok = dec.Next();
  ASSERT_TRUE(ok.ok() && *ok);
  EXPECT_EQ((*ok)->payload, Bytes{0});
}

TEST(PacketCodecTest, SequenceNumbersResetForStrictKex) {
  PacketEncoder enc;
  Bytes wire;
  ASSERT_FALSE(enc.Encode(Bytes{1}, wire));
  ASSERT_FALSE(enc.Encode(Bytes{2}, wire));
  EXPECT_EQ(enc.Sequence(), 2u);
  enc.ResetSequence();
  ASSERT_FALSE(enc.Encode(Bytes{3}, wire));
  PacketDecoder dec;
  dec.Append(wire);
  std::vector<std::uint32_t> seqs;
  while (true) {
    auto p = dec.Next();
    ASSERT_TRUE(p.ok());
    if (!*p) break;
    seqs.push_back((*p)->seq);
    if (seqs.size() == 2) dec.ResetSequence();
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{0, 1, 0}));
}

KexInit kexInit(std::vector<std::string> ciphers, std::vector<std::string> macs) {
  KexInit k;
  k.kexAlgorithms = {"sntrup761x25519-sha512@openssh.com", "curve25519-sha256", "ext-info-c"};
  k.hostKeyAlgorithms = {"rsa-sha2-512", "ssh-ed25519"};
  k.ciphersClientToServer = k.ciphersServerToClient = std::move(ciphers);
  k.macsClientToServer = k.macsServerToClient = std::move(macs);
  k.compressionClientToServer = k.compressionServerToClient = {"none", "zlib@openssh.com"};
  return k;
}

TEST(KexTest, NegotiationTakesTheClientsFirstCommonChoice) {
  KexInit server;
  server.kexAlgorithms = {"curve25519-sha256@libssh.org", "curve25519-sha256", "kex-strict-s-v00@openssh.com"};
  server.hostKeyAlgorithms = {"ssh-ed25519"};
  server.ciphersClientToServer = server.ciphersServerToClient = SupportedCiphers();
  server.macsClientToServer = server.macsServerToClient = SupportedMacs();
  server.compressionClientToServer = server.compressionServerToClient = {"none"};

  struct Case {
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    std::string_view wantCipher;
    std::string_view wantMac;  // empty: no MAC (AEAD)
  };
  const Case cases[] = {
      {{"aes192-ctr", "aes128-gcm@openssh.com", "aes256-ctr"}, {"hmac-sha1"}, kCipherAes128Gcm, ""},
      {{"aes128-ctr"}, {"umac-64@openssh.com", "hmac-sha2-512", "hmac-sha2-256"}, kCipherAes128Ctr, kMacHmacSha512},
      {{"chacha20-poly1305@openssh.com"}, {}, kCipherChaCha20Poly1305, ""},
  };
  for (const auto& c : cases) {
    auto a = Negotiate(kexInit(c.ciphers, c.macs), server);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->kex, kKexCurve25519);
    EXPECT_EQ(a->hostKey, "ssh-ed25519");
    EXPECT_EQ(a->cipherClientToServer->name, c.wantCipher);
    EXPECT_EQ(a->macClientToServer ? a->macClientToServer->name : "", c.wantMac);
  }

  auto none = Negotiate(kexInit({"aes128-cbc", "3des-cbc"}, {"hmac-sha1"}), server);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrNoCommonAlgorithm));
  EXPECT_NE(none.error().Message().find("client to server cipher"), std::string::npos) << none.error().Message();
  // Pseudo-algorithms never win a negotiation.
  KexInit onlyMarkers = kexInit({"aes128-ctr"}, {"hmac-sha2-256"});
  onlyMarkers.kexAlgorithms = {"ext-info-c", "kex-strict-c-v00@openssh.com"};
  EXPECT_FALSE(Negotiate(onlyMarkers, server).ok());
}

TEST(KexTest, KexInitSurvivesARoundTripAndRefusesBrokenLists) {
  KexInit k = kexInit(SupportedCiphers(), SupportedMacs());
  k.cookie[3] = 9;
  k.firstKexPacketFollows = true;
  Bytes wire = k.Marshal();
  auto parsed = KexInit::Parse(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->Marshal(), wire);
  EXPECT_TRUE(parsed->Offers("ext-info-c"));
  EXPECT_TRUE(parsed->firstKexPacketFollows);
  for (std::size_t cut : {1ul, 10ul, 17ul, wire.size() - 5}) {
    EXPECT_FALSE(KexInit::Parse(std::span(wire).first(cut)).ok()) << "cut at " << cut;
  }
}

TEST(KexTest, X25519AgreesAndRefusesLowOrderPoints) {
  auto a = X25519::Generate();
  auto b = X25519::Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  auto ab = a->Agree(b->Public());
  auto ba = b->Agree(a->Public());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_TRUE(ConstantTimeEqual(ab->View(), ba->View()));
  // The all-zero point (and the other small-order points) give an all-zero secret.
  Bytes zero(32, 0);
  EXPECT_FALSE(a->Agree(zero).ok());
  Bytes one(32, 0);
  one[0] = 1;
  EXPECT_FALSE(a->Agree(one).ok());
  EXPECT_FALSE(a->Agree(Bytes(31, 5)).ok());
}

TEST(KexTest, EveryMethodAgreesAndEncodesItsSecretAsItsFamilyDoes) {
  for (const std::string& method : SupportedKex()) {
    SCOPED_TRACE(method);
    auto client = KexClient::Start(method);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    auto server = KexRespond(method, client->Init());
    ASSERT_TRUE(server.ok()) << server.error().Message();
    auto k = client->Finish(server->reply);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    EXPECT_TRUE(ConstantTimeEqual(k->View(), server->sharedSecret.View()));
    Reader r(k->View());
    auto inner = r.String();
    ASSERT_TRUE(r.Done());
    if (method.starts_with("curve25519")) {
      EXPECT_LE(inner.size(), 33u);  // an mpint of 32 bytes
    } else {
      EXPECT_EQ(inner.size(), KexHashOf(method) == KexHash::kSha512 ? 64u : 32u);  // a string: the digest
    }
    // A second exchange has nothing in common with the first.
    auto again = KexRespond(method, client->Init());
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(ConstantTimeEqual(again->sharedSecret.View(), server->sharedSecret.View()));
  }
}

TEST(KexTest, MalformedPublicValuesAreProtocolErrors) {
  for (const std::string& method : SupportedKex()) {
    SCOPED_TRACE(method);
    auto client = KexClient::Start(method);
    ASSERT_TRUE(client.ok());
    const Bytes& init = client->Init();
    Bytes lowOrder = init;  // the X25519 share is last: make it the all-zero point
    std::fill(lowOrder.end() - 32, lowOrder.end(), 0);
    for (const Bytes& bad : {Bytes{}, Bytes(init.begin(), init.end() - 1), [&] {
                               Bytes b = init;
                               b.push_back(0);
                               return b;
                             }(),
                             lowOrder}) {
      auto r = KexRespond(method, bad);
      ASSERT_FALSE(r.ok()) << bad.size();
      EXPECT_TRUE(Is(r.error(), ErrProtocol)) << r.error().Message();
    }
    auto server = KexRespond(method, init);
    ASSERT_TRUE(server.ok());
    for (const Bytes& bad : {Bytes{}, Bytes(server->reply.begin(), server->reply.end() - 1)}) {
      auto r = client->Finish(bad);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(Is(r.error(), ErrProtocol)) << r.error().Message();
    }
  }
  // An ML-KEM key with a coefficient of q or more (the first 12 bits set to 3329) is refused.
  auto client = KexClient::Start(kKexMlKem768X25519);
  ASSERT_TRUE(client.ok());
  Bytes key = client->Init();
  key[0] = 0x01;
  key[1] = static_cast<std::uint8_t>((key[1] & 0xf0) | 0x0d);
  auto r = KexRespond(kKexMlKem768X25519, key);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrProtocol)) << r.error().Message();
  EXPECT_FALSE(KexClient::Start("diffie-hellman-group1-sha1").ok());
}

TEST(KexTest, KeyDerivationExtendsPastOneHash) {
  Bytes k = bytesOf({0, 0, 0, 1, 7});
  Bytes h(32, 0xab), sid(32, 0xcd);
  for (auto [hash, md] : {std::pair{KexHash::kSha256, EVP_sha256()}, std::pair{KexHash::kSha512, EVP_sha512()}}) {
    const std::size_t block = static_cast<std::size_t>(EVP_MD_get_size(md));
    SecretBytes first = DeriveKey(hash, k, h, 'C', sid, block);
    SecretBytes longer = DeriveKey(hash, k, h, 'C', sid, block + 20);
    ASSERT_EQ(longer.size(), block + 20);
    EXPECT_TRUE(std::equal(first.View().begin(), first.View().end(), longer.View().begin()));
    // K1 = HASH(K || H || letter || session_id), K2 = HASH(K || H || K1)
    Bytes in = k;
    in.insert(in.end(), h.begin(), h.end());
    in.push_back('C');
    in.insert(in.end(), sid.begin(), sid.end());
    Bytes k1(block);
    EVP_Digest(in.data(), in.size(), k1.data(), nullptr, md, nullptr);
    EXPECT_TRUE(std::equal(k1.begin(), k1.end(), first.View().begin()));
    in = k;
    in.insert(in.end(), h.begin(), h.end());
    in.insert(in.end(), k1.begin(), k1.end());
    Bytes k2(block);
    EVP_Digest(in.data(), in.size(), k2.data(), nullptr, md, nullptr);
    EXPECT_TRUE(std::equal(k2.begin(), k2.begin() + 20, longer.View().begin() + block));
    EXPECT_FALSE(ConstantTimeEqual(DeriveKey(hash, k, h, 'D', sid, block).View(), first.View()));
  }
}

}  // namespace
}  // namespace vexil::ssh
