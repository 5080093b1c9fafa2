#include "base/crypto.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace vexil {
namespace {

using namespace std::string_literals;

std::string HexOf(const Sha256Digest& d) { return encoding::Hex(d); }

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(Crypto, Sha256KnownVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input.substr(0, 16));
    EXPECT_EQ(HexOf(Sha256(tc.input)), tc.digest);
    // Incremental, fed in uneven pieces, gives the same digest.
    Sha256Hasher h;
    std::size_t pos = 0, step = 1;
    while (pos < tc.input.size()) {
      std::size_t n = std::min(step, tc.input.size() - pos);
      h.Update(std::string_view(tc.input).substr(pos, n));
      pos += n;
      step = step * 3 + 1;
    }
    EXPECT_EQ(HexOf(h.Final()), tc.digest);
    // Final starts over.
    h.Update(std::string_view("abc"));
    EXPECT_EQ(HexOf(h.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

// RFC 4231 test cases 1, 2 and 6.
TEST(Crypto, HmacSha256KnownVectors) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data);
    EXPECT_EQ(HexOf(HmacSha256(tc.key, AsBytes(tc.data))), tc.mac);
  }
  // Empty key and data are valid inputs.
  EXPECT_EQ(HexOf(HmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"secret", "Secret", false},
      {"secret", "secret\0"s, false},
      {"secret", "secre", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(Quote(tc.a) + " vs " + Quote(tc.b));
    EXPECT_EQ(ConstantTimeEqual(tc.a, tc.b), tc.equal);
    EXPECT_EQ(ConstantTimeEqual(tc.b, tc.a), tc.equal);
    EXPECT_EQ(ConstantTimeEqual(AsBytes(tc.a), AsBytes(tc.b)), tc.equal);
  }
}

TEST(Crypto, SecureWipeZeroesWholeBuffers) {
  Bytes raw = {1, 2, 3, 4};
  SecureWipe(std::span<std::uint8_t>(raw));
  EXPECT_EQ(raw, Bytes(4, 0));

  // Containers: the whole allocation, including bytes past the current size.
  for (std::size_t len : {5u, 100u}) {  // short (in-object) and heap strings
    std::string text(len, 'k');
    text.resize(len / 2);
    const char* p = text.data();
    std::size_t cap = text.capacity();
    SecureWipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), p);
    EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(p), cap)) << len;
  }
  Bytes bytes(64, 0xab);
  bytes.resize(10);
  const std::uint8_t* bp = bytes.data();
  SecureWipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(AllZero(bp, 64));
}

TEST(Crypto, SecretOwnersWipeWhatTheyLeaveBehind) {
  // Adopting a short string leaves its in-object buffer behind: it is wiped.
  std::string pin = "482913";
  const char* left = pin.data();
  SecretString secret(std::move(pin));
  EXPECT_EQ(secret.View(), "482913");
  EXPECT_TRUE(AllZero(reinterpret_cast<const std::uint8_t*>(left), 6));

  // Moving a SecretString empties and wipes the source.
  SecretString moved(std::move(secret));
  EXPECT_EQ(moved.View(), "482913");
  EXPECT_TRUE(secret.empty());  // NOLINT: checking the moved-from state on purpose
  SecretString assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.View(), "482913");
  EXPECT_TRUE(moved.empty());  // NOLINT
  SecretString copy = assigned.Clone();
  assigned.Clear();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(copy.View(), "482913");

  Bytes key_material = {9, 8, 7};
  SecretBytes key(std::move(key_material));
  EXPECT_TRUE(key_material.empty());  // NOLINT
  SecretBytes other(std::move(key));
  EXPECT_TRUE(key.empty());  // NOLINT
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other.View()[0], 9);
  SecretBytes clone = other.Clone();
  other.Clear();
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(clone.size(), 3u);
  EXPECT_TRUE(AllZero(SecretBytes(32).data(), 32));
}

TEST(Crypto, RandomBytes) {
  for (std::size_t n : {0u, 1u, 32u, 1000u}) EXPECT_EQ(RandomBytes(n).size(), n);
  // Two 32-byte draws colliding (or a draw being all zero) means a broken generator.
  Bytes a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_NE(a, b);
  EXPECT_NE(a, Bytes(32, 0));
  Bytes buf(64, 0);
  EXPECT_FALSE(FillRandom(buf));
  EXPECT_NE(buf, Bytes(64, 0));
}

}  // namespace
}  // namespace vexil
