// Streamlined NTRU Prime sntrup761: known answers from the NIST test generator, round trips,
// implicit rejection and the checks on what a peer sends.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "ssh/sntrup761.hpp"

namespace vexil::ssh::sntrup761 {
namespace {

// Where the parts of a secret key sit: f, 1/g, the public key, rho, Hash(4, public key).
constexpr std::size_t kSecretPublicAt = 2 * 191;
constexpr std::size_t kSecretRhoAt = kSecretPublicAt + kPublicKeySize;
constexpr std::size_t kSecretCacheAt = kSecretRhoAt + 191;

// The AES-256-CTR generator of the NIST submission package (rng.c), which the published known
// answers were drawn from: every request takes whole counter blocks and then updates the state.
class NistDrbg {
 public:
  explicit NistDrbg(std::span<const std::uint8_t, 48> seed) { update(seed.data()); }

  void Fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      auto block = next();
      std::size_t n = std::min(out.size(), block.size());
      std::memcpy(out.data(), block.data(), n);
      out = out.subspan(n);
    }
    update(nullptr);
  }

  RandomSource Source() {
    return [this](std::span<std::uint8_t> out) {
      Fill(out);
      return Error{};
    };
  }

 private:
  std::array<std::uint8_t, 16> next() {
    for (int j = 15; j >= 0 && ++v_[j] == 0; --j) {
    }
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &len, v_.data(), static_cast<int>(v_.size())) == 1 && len == 16;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "AES-256-ECB";
    return out;
  }

  void update(const std::uint8_t* provided) {
    std::array<std::uint8_t, 48> temp{};
    for (int i = 0; i < 3; ++i) {
      auto block = next();
      std::memcpy(temp.data() + 16 * i, block.data(), 16);
    }
    if (provided) {
      for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
    }
    std::memcpy(key_.data(), temp.data(), 32);
    std::memcpy(v_.data(), temp.data() + 32, 16);
  }

  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> v_{};
};

std::array<std::uint8_t, 48> seedOf(std::uint8_t first) {
  std::array<std::uint8_t, 48> seed{};
  for (int i = 0; i < 48; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

// The first 32 bytes of SHA-512(prefix || a || b), written out here from the definition.
Bytes hashPrefix(std::uint8_t prefix, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  Bytes input{prefix};
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  std::array<std::uint8_t, 64> digest{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha512(), nullptr), 1);
  return Bytes(digest.begin(), digest.begin() + 32);
}

Bytes bytesOf(const SecretBytes& s) { return Bytes(s.View().begin(), s.View().end()); }

// ---- known answers

// The first entry of the NIST known-answer file: the NIST generator seeded with the bytes 0, 1,
// .., 47 gives that entry's seed (the same in every NIST known-answer file), and the generator
// seeded with it gives the key pair, then the encapsulation. The expected key pair, ciphertext
// and secret are those of the test data of sntrup761_nif (github.com/sg2342/sntrup761_nif,
// test/sntrup761_SUITE_data/kat: secret key, ciphertext and secret in hex), an Erlang binding of
// the reference code; their SHA-256 digests stand here for the 1763 and 1039 bytes.
TEST(SntrupKnownAnswerTest, FirstNistEntry) {
  NistDrbg outer(seedOf(0));
  std::array<std::uint8_t, 48> seed{};
  outer.Fill(seed);
  ASSERT_EQ(encoding::Hex(seed),
            "061550234d158c5ec95595fe04ef7a25767f2e24cc2bc479d09d86dc9abcfde7056a8c266f9ef97ed08541dbd2e1ffa1");

  NistDrbg drbg(seed);
  auto pair = Generate(drbg.Source());
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(encoding::Hex(Sha256(pair->publicKey)), "d1736cf321592955c718fa191ef5b1137dd7593ff3b18d5ed733ac96e7d65ce9");
  EXPECT_EQ(encoding::Hex(Sha256(pair->secretKey.View())),
            "8f8f45cef184cc93e387edc54720102e7f95247ec052ad8440d65c932d4f973d");
  auto enc = Encapsulate(pair->publicKey, drbg.Source());
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  EXPECT_EQ(encoding::Hex(Sha256(enc->ciphertext)), "beec3df6e2d1d64eb7fa4c95605ff32aff38ab0e23ff79ff61bbc9832c31e885");
  EXPECT_EQ(encoding::Hex(enc->sharedSecret.View()), "344ca5e25f6da5ea95e4a695b1c5446eca9859334532e4a9537669f012c743a2");
  auto secret = Decapsulate(pair->secretKey.View(), enc->ciphertext);
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ(encoding::Hex(secret->View()), "344ca5e25f6da5ea95e4a695b1c5446eca9859334532e4a9537669f012c743a2");
}

TEST(SntrupKnownAnswerTest, TheSameRandomBytesGiveTheSameKeysAndCiphertexts) {
  NistDrbg first(seedOf(7)), second(seedOf(7));
  auto a = Generate(first.Source());
  auto b = Generate(second.Source());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->publicKey, b->publicKey);
  EXPECT_EQ(bytesOf(a->secretKey), bytesOf(b->secretKey));
  auto encA = Encapsulate(a->publicKey, first.Source());
  auto encB = Encapsulate(b->publicKey, second.Source());
  ASSERT_TRUE(encA.ok() && encB.ok());
  EXPECT_EQ(encA->ciphertext, encB->ciphertext);
  EXPECT_EQ(bytesOf(encA->sharedSecret), bytesOf(encB->sharedSecret));
  // And other bytes give other ones.
  NistDrbg third(seedOf(8));
  auto c = Generate(third.Source());
  ASSERT_TRUE(c.ok());
  EXPECT_NE(a->publicKey, c->publicKey);
}

TEST(SntrupKnownAnswerTest, AFailingRandomSourceIsReported) {
  const Error broken = NewSentinel("no entropy");
  int calls = 0;
  RandomSource failsLate = [&](std::span<std::uint8_t> out) {
    if (++calls > 800) return broken;  // after the first polynomial's draws
    std::fill(out.begin(), out.end(), std::uint8_t{1});
    return Error{};
  };
  auto pair = Generate(failsLate);
  ASSERT_FALSE(pair.ok());
  EXPECT_TRUE(Is(pair.error(), broken)) << pair.error().Message();

  auto good = Generate();
  ASSERT_TRUE(good.ok());
  auto enc = Encapsulate(good->publicKey, [&](std::span<std::uint8_t>) { return broken; });
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(Is(enc.error(), broken)) << enc.error().Message();
}

// ---- round trips

TEST(SntrupRoundTripTest, EveryKeyDecapsulatesWhatWasEncapsulatedToIt) {
  for (int key = 0; key < 24; ++key) {
    auto pair = Generate();
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    ASSERT_EQ(pair->publicKey.size(), kPublicKeySize);
    ASSERT_EQ(pair->secretKey.size(), kSecretKeySize);
    auto sk = pair->secretKey.View();
    EXPECT_TRUE(std::equal(pair->publicKey.begin(), pair->publicKey.end(), sk.begin() + kSecretPublicAt)) << key;
    EXPECT_EQ(Bytes(sk.begin() + kSecretCacheAt, sk.end()), hashPrefix(4, pair->publicKey)) << key;

    Bytes previous;
    for (int round = 0; round < 4; ++round) {
      auto enc = Encapsulate(pair->publicKey);
      ASSERT_TRUE(enc.ok()) << enc.error().Message();
      ASSERT_EQ(enc->ciphertext.size(), kCiphertextSize);
      ASSERT_EQ(enc->sharedSecret.size(), kSharedSecretSize);
      auto secret = Decapsulate(sk, enc->ciphertext);
      ASSERT_TRUE(secret.ok()) << secret.error().Message();
      EXPECT_EQ(bytesOf(*secret), bytesOf(enc->sharedSecret)) << "key " << key << " round " << round;
      EXPECT_NE(bytesOf(enc->sharedSecret), previous);
      previous = bytesOf(enc->sharedSecret);
    }
  }
}

// ---- implicit rejection

// A ciphertext that does not re-encrypt to itself gets Hash(0, Hash(3, rho) || ciphertext): a
// secret the sender cannot know, the same every time for the same ciphertext.
TEST(SntrupImplicitRejectionTest, AForgedCiphertextGetsTheSecretFromRho) {
  auto pair = Generate();
  ASSERT_TRUE(pair.ok());
  auto sk = pair->secretKey.View();
  auto rho = sk.subspan(kSecretRhoAt, 191);
  auto enc = Encapsulate(pair->publicKey);
  ASSERT_TRUE(enc.ok());

  struct Case {
    const char* what;
    std::size_t byte;
    std::uint8_t mask;
  };
  const Case cases[] = {
      {"first byte of the rounded polynomial", 0, 0x01},
      {"a middle byte of the rounded polynomial", 500, 0x80},
      {"top byte of the rounded polynomial", 1006, 0x01},
      {"first byte of the confirmation", 1007, 0x01},
      {"last byte of the confirmation", kCiphertextSize - 1, 0x80},
  };
  Bytes real = bytesOf(enc->sharedSecret);
  Bytes rhoSecretInput = hashPrefix(3, rho);
  std::vector<Bytes> seen;
  for (const Case& c : cases) {
    Bytes forged = enc->ciphertext;
    forged[c.byte] ^= c.mask;
    auto once = Decapsulate(sk, forged);
    auto twice = Decapsulate(sk, forged);
    ASSERT_TRUE(once.ok() && twice.ok()) << c.what;
    EXPECT_NE(bytesOf(*once), real) << c.what;
    EXPECT_EQ(bytesOf(*once), bytesOf(*twice)) << c.what;
    EXPECT_EQ(bytesOf(*once), hashPrefix(0, rhoSecretInput, forged)) << c.what;
    for (const Bytes& other : seen) EXPECT_NE(bytesOf(*once), other) << c.what;
    seen.push_back(bytesOf(*once));
  }
  // The real ciphertext still decapsulates, and another key rejects it.
  auto secret = Decapsulate(sk, enc->ciphertext);
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(bytesOf(*secret), real);
  auto other = Generate();
  ASSERT_TRUE(other.ok());
  auto wrongKey = Decapsulate(other->secretKey.View(), enc->ciphertext);
  ASSERT_TRUE(wrongKey.ok());
  EXPECT_EQ(bytesOf(*wrongKey),
            hashPrefix(0, hashPrefix(3, other->secretKey.View().subspan(kSecretRhoAt, 191)), enc->ciphertext));
}

// ---- what a peer sends

TEST(SntrupInputTest, WrongSizesAreRefused) {
  auto pair = Generate();
  ASSERT_TRUE(pair.ok());
  auto enc = Encapsulate(pair->publicKey);
  ASSERT_TRUE(enc.ok());
  Bytes longKey = pair->publicKey;
  longKey.push_back(0);
  Bytes longSecret(pair->secretKey.View().begin(), pair->secretKey.View().end());
  longSecret.push_back(0);
  Bytes longCiphertext = enc->ciphertext;
  longCiphertext.push_back(0);
  auto sk = pair->secretKey.View();
  auto ct = std::span<const std::uint8_t>(enc->ciphertext);

  for (auto key : {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(pair->publicKey).first(kPublicKeySize - 1),
                   std::span<const std::uint8_t>(longKey)}) {
    auto refused = Encapsulate(key);
    ASSERT_FALSE(refused.ok()) << key.size();
    EXPECT_TRUE(Is(refused.error(), ErrInvalidKey)) << refused.error().Message();
  }
  struct Case {
    std::span<const std::uint8_t> secretKey, ciphertext;
    const Error& want;
  };
  const Case cases[] = {
      {sk.first(kSecretKeySize - 1), ct, ErrInvalidKey},
      {longSecret, ct, ErrInvalidKey},
      {{}, ct, ErrInvalidKey},
      {sk, ct.first(kCiphertextSize - 1), ErrInvalidCiphertext},
      {sk, longCiphertext, ErrInvalidCiphertext},
      {sk, {}, ErrInvalidCiphertext},
  };
  for (const Case& c : cases) {
    auto refused = Decapsulate(c.secretKey, c.ciphertext);
    ASSERT_FALSE(refused.ok()) << c.secretKey.size() << " " << c.ciphertext.size();
    EXPECT_TRUE(Is(refused.error(), c.want)) << refused.error().Message();
  }
}

// The decoder reduces every value below its bound, so many byte strings decode to the same
// coefficients; only the encoder's own spelling is taken. The last two bytes of a key hold the
// final merged value, which is below 1608.
TEST(SntrupInputTest, APublicKeyMustBeTheEncodingOfItsCoefficients) {
  auto pair = Generate();
  ASSERT_TRUE(pair.ok());
  const Bytes& key = pair->publicKey;
  unsigned top = key[kPublicKeySize - 2] | key[kPublicKeySize - 1] << 8;
  ASSERT_LT(top, 1608u);
  auto withTop = [&](unsigned value) {
    Bytes k = key;
    k[kPublicKeySize - 2] = static_cast<std::uint8_t>(value);
    k[kPublicKeySize - 1] = static_cast<std::uint8_t>(value >> 8);
    return k;
  };

  struct Case {
    const char* what;
    Bytes key;
    bool accepted;
  };
  const Case cases[] = {
      {"the generated key", key, true},
      {"every coefficient -(q-1)/2 (all zero bytes)", Bytes(kPublicKeySize, 0), true},
      {"the final value plus its bound, which decodes to the same key", withTop(top + 1608), false},
      {"the final value 65535", withTop(65535), false},
      {"every byte 0xff", Bytes(kPublicKeySize, 0xff), false},
  };
  for (const Case& c : cases) {
    auto enc = Encapsulate(c.key);
    if (c.accepted) {
      EXPECT_TRUE(enc.ok()) << c.what << ": " << enc.error().Message();
    } else {
      ASSERT_FALSE(enc.ok()) << c.what;
      EXPECT_TRUE(Is(enc.error(), ErrInvalidKey)) << c.what << ": " << enc.error().Message();
    }
  }
}

}  // namespace
}  // namespace vexil::ssh::sntrup761
