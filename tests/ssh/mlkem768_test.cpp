// ML-KEM-768: known answers computed by an independent implementation (fixtures/mlkem768, see
// README.md), agreement of fresh keys, implicit rejection, and the checks of every input.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "ssh/mlkem768.hpp"
#include "test_util.hpp"

namespace vexil::ssh::mlkem768 {
namespace {

struct KnownAnswer {
  std::string label;
  Bytes seed, publicKey, secretKey, message, ciphertext, sharedSecret;
  std::size_t flippedBit = 0;  // of the ciphertext, for the implicit-rejection case
  Bytes rejectionSecret;
};

std::vector<KnownAnswer> loadKnownAnswers() {
  std::vector<KnownAnswer> out;
  boost::json::value doc = boost::json::parse(testing::ReadFile(VEXIL_SSH_FIXTURES "/mlkem768/vectors.json"));
  for (const auto& item : doc.as_object().at("cases").as_array()) {
    const auto& c = item.as_object();
    auto hex = [&](const char* key) {
      auto bytes = encoding::DecodeHex(std::string(c.at(key).as_string()));
      EXPECT_TRUE(bytes) << key;
      return bytes ? *bytes : Bytes();
    };
    out.push_back({std::string(c.at("label").as_string()), hex("seed"), hex("publicKey"), hex("secretKey"),
                   hex("message"), hex("ciphertext"), hex("sharedSecret"),
                   static_cast<std::size_t>(c.at("flippedBit").as_int64()), hex("rejectionSecret")});
  }
  return out;
}

Bytes flipBit(Bytes data, std::size_t bit) {
  data[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return data;
}

// J(z || c) = SHAKE256(z || c) to 32 bytes, the secret a forged ciphertext must be answered with.
Bytes rejectionSecret(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> ciphertext) {
  Bytes input(secretKey.end() - 32, secretKey.end());
  input.insert(input.end(), ciphertext.begin(), ciphertext.end());
  Bytes out(32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, EVP_shake256(), nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, input.data(), input.size()), 1);
  EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes bytesOf(std::span<const std::uint8_t> data) { return Bytes(data.begin(), data.end()); }

// ---- known answers -------------------------------------------------------------------------

// Every case: key generation from d || z, encapsulation with the given m, decapsulation of the
// honest ciphertext, and of the same ciphertext with one bit flipped (implicit rejection). One
// case's matrix needs more SHAKE128 output than the first request asks for.
TEST(MlKem768KnownAnswers, MatchTheIndependentImplementation) {
  const auto cases = loadKnownAnswers();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(c.seed.size(), kSeedSize);
    ASSERT_EQ(c.message.size(), kMessageSize);

    KeyPair pair = GenerateFromSeed(std::span<const std::uint8_t, kSeedSize>(c.seed));
    EXPECT_EQ(encoding::Hex(pair.publicKey), encoding::Hex(c.publicKey));
    EXPECT_EQ(encoding::Hex(pair.secretKey.View()), encoding::Hex(c.secretKey));

    auto enc = EncapsulateWith(c.publicKey, std::span<const std::uint8_t, kMessageSize>(c.message));
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(encoding::Hex(enc->ciphertext), encoding::Hex(c.ciphertext));
    EXPECT_EQ(encoding::Hex(enc->sharedSecret.View()), encoding::Hex(c.sharedSecret));

    auto honest = Decapsulate(c.secretKey, c.ciphertext);
    ASSERT_TRUE(honest) << honest.error().Message();
    EXPECT_EQ(encoding::Hex(honest->View()), encoding::Hex(c.sharedSecret));

    auto forged = Decapsulate(c.secretKey, flipBit(c.ciphertext, c.flippedBit));
    ASSERT_TRUE(forged) << forged.error().Message();
    EXPECT_EQ(encoding::Hex(forged->View()), encoding::Hex(c.rejectionSecret));
  }
}

// ---- fresh keys ----------------------------------------------------------------------------

TEST(MlKem768, FreshKeysAgreeOnTheSecret) {
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    auto pair = Generate();
    ASSERT_TRUE(pair) << pair.error().Message();
    ASSERT_EQ(pair->publicKey.size(), kPublicKeySize);
    ASSERT_EQ(pair->secretKey.size(), kSecretKeySize);
    auto first = Encapsulate(pair->publicKey);
    auto second = Encapsulate(pair->publicKey);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->ciphertext.size(), kCiphertextSize);
    ASSERT_EQ(first->sharedSecret.size(), kSharedSecretSize);
    // Fresh randomness each time: two encapsulations to one key share nothing.
    EXPECT_NE(first->ciphertext, second->ciphertext);
    EXPECT_NE(bytesOf(first->sharedSecret.View()), bytesOf(second->sharedSecret.View()));
    for (const auto* enc : {&*first, &*second}) {
      auto secret = Decapsulate(pair->secretKey.View(), enc->ciphertext);
      ASSERT_TRUE(secret) << secret.error().Message();
      EXPECT_EQ(bytesOf(secret->View()), bytesOf(enc->sharedSecret.View()));
    }
  }
}

// A ciphertext that does not re-encrypt to itself is answered with J(z || c), not an error and not
// the honest secret: the same answer every time, and a different one for each forgery.
TEST(MlKem768, ForgedCiphertextsGetTheImplicitRejectionSecret) {
  auto pair = Generate();
  auto other = Generate();
  ASSERT_TRUE(pair && other);
  auto enc = Encapsulate(pair->publicKey);
  auto toOther = Encapsulate(other->publicKey);
  ASSERT_TRUE(enc && toOther);
  const auto dk = pair->secretKey.View();

  struct Case {
    const char* name;
    Bytes ciphertext;
  };
  const Case cases[] = {
      {"first bit of u", flipBit(enc->ciphertext, 0)},
      {"last bit of u", flipBit(enc->ciphertext, 960 * 8 - 1)},
      {"first bit of v", flipBit(enc->ciphertext, 960 * 8)},
      {"last bit of v", flipBit(enc->ciphertext, kCiphertextSize * 8 - 1)},
      {"ciphertext for another key", toOther->ciphertext},
      {"all zeros", Bytes(kCiphertextSize, 0)},
  };
  std::vector<Bytes> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto secret = Decapsulate(dk, c.ciphertext);
    ASSERT_TRUE(secret) << secret.error().Message();
    EXPECT_NE(bytesOf(secret->View()), bytesOf(enc->sharedSecret.View()));
    EXPECT_EQ(bytesOf(secret->View()), rejectionSecret(dk, c.ciphertext));
    auto again = Decapsulate(dk, c.ciphertext);
    ASSERT_TRUE(again);
    EXPECT_EQ(bytesOf(again->View()), bytesOf(secret->View()));
    for (const auto& s : seen) EXPECT_NE(s, bytesOf(secret->View()));
    seen.push_back(bytesOf(secret->View()));
  }
}

// ---- input checks --------------------------------------------------------------------------

// Coefficient `index` of t^ (12 bits each, two in three bytes) set to `value`.
Bytes withCoefficient(Bytes key, std::size_t index, unsigned value) {
  std::uint8_t* b = key.data() + 3 * (index / 2);
  if (index % 2 == 0) {
    b[0] = static_cast<std::uint8_t>(value);
    b[1] = static_cast<std::uint8_t>((b[1] & 0xf0) | (value >> 8));
  } else {
    b[1] = static_cast<std::uint8_t>((b[1] & 0x0f) | ((value & 0x0f) << 4));
    b[2] = static_cast<std::uint8_t>(value >> 4);
  }
  return key;
}

TEST(MlKem768, EncapsulationChecksTheKey) {
  auto pair = Generate();
  ASSERT_TRUE(pair);
  const Bytes& ek = pair->publicKey;
  Bytes longer = ek;
  longer.push_back(0);
  constexpr std::size_t kLastCoefficient = 3 * 256 - 1;

  struct Case {
    const char* name;
    Bytes key;
    bool accepted;
  };
  const Case cases[] = {
      {"the key itself", ek, true},
      {"coefficient q - 1", withCoefficient(ek, 0, 3328), true},
      {"empty", Bytes(), false},
      {"one byte short", Bytes(ek.begin(), ek.end() - 1), false},
      {"one byte long", longer, false},
      {"first coefficient q", withCoefficient(ek, 0, 3329), false},
      {"last coefficient q", withCoefficient(ek, kLastCoefficient, 3329), false},
      {"an odd coefficient 4095", withCoefficient(ek, 301, 4095), false},
      {"an even coefficient 4095", withCoefficient(ek, 512, 4095), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = Encapsulate(c.key);
    if (c.accepted) {
      EXPECT_TRUE(enc) << enc.error().Message();
    } else {
      ASSERT_FALSE(enc);
      EXPECT_TRUE(Is(enc.error(), ErrInvalidKey)) << enc.error().Message();
    }
  }
}

TEST(MlKem768, DecapsulationChecksSizesAndTheKeyHash) {
  auto pair = Generate();
  ASSERT_TRUE(pair);
  auto enc = Encapsulate(pair->publicKey);
  ASSERT_TRUE(enc);
  const Bytes dk = bytesOf(pair->secretKey.View());
  const Bytes& c = enc->ciphertext;
  auto altered = [&](std::size_t at) {
    Bytes key = dk;
    key[at] ^= 0x01;
    return key;
  };
  auto grown = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  constexpr std::size_t kEmbeddedKey = 1152, kKeyHash = 1152 + kPublicKeySize;

  struct Case {
    const char* name;
    Bytes secretKey;
    Bytes ciphertext;
    const Error& want;
  };
  const Case cases[] = {
      {"empty secret key", Bytes(), c, ErrInvalidKey},
      {"secret key one byte short", Bytes(dk.begin(), dk.end() - 1), c, ErrInvalidKey},
      {"secret key one byte long", grown(dk), c, ErrInvalidKey},
      {"key hash altered", altered(kKeyHash), c, ErrInvalidKey},
      {"last byte of the key hash altered", altered(kKeyHash + 31), c, ErrInvalidKey},
      {"embedded encapsulation key altered", altered(kEmbeddedKey + 100), c, ErrInvalidKey},
      {"empty ciphertext", dk, Bytes(), ErrInvalidCiphertext},
      {"ciphertext one byte short", dk, Bytes(c.begin(), c.end() - 1), ErrInvalidCiphertext},
      {"ciphertext one byte long", dk, grown(c), ErrInvalidCiphertext},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto secret = Decapsulate(tc.secretKey, tc.ciphertext);
    ASSERT_FALSE(secret);
    EXPECT_TRUE(Is(secret.error(), tc.want)) << secret.error().Message();
  }
}

}  // namespace
}  // namespace vexil::ssh::mlkem768
