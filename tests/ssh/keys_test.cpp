// Private keys against the files real tools write and read (ssh-keygen, openssl).
#include <gtest/gtest.h>

#include "ssh/private_key.hpp"
#include "ssh/wire.hpp"
#include "test_util.hpp"

namespace vexil::ssh::testing {
namespace {

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// "ssh-ed25519 AAAA..." without the comment.
std::string keyFields(const std::string& line) {
  auto first = line.find(' ');
  auto second = line.find(' ', first + 1);
  return line.substr(0, second);
}

TEST(PrivateKeyTest, ReadsWhatSshKeygenWritesAndWritesWhatItReads) {
  TempDir dir;
  KeyFile made = MakeKey(dir, "made-by-ssh-keygen");
  EXPECT_EQ(made.key.Public().AuthorizedKey(), keyFields(ReadFile(made.path + ".pub")));

  // Our own file, read back by ssh-keygen.
  std::string ours = dir.File("ours");
  WriteFile(ours, made.key.MarshalOpenSSH("written by us").View());
  auto derived = RunProgram("ssh-keygen", {"-y", "-f", ours});
  ASSERT_EQ(derived.exitCode, 0) << derived.err;
  EXPECT_EQ(keyFields(firstLine(derived.out)), made.key.Public().AuthorizedKey());
  auto again = PrivateKey::Parse(ReadFile(ours));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_TRUE(ConstantTimeEqual(again->Seed().View(), made.key.Seed().View()));
}

TEST(PrivateKeyTest, ReadsPkcs8PemFromOpenssl) {
  TempDir dir;
  std::string pem = dir.File("key.pem");
  auto gen = RunProgram("openssl", {"genpkey", "-algorithm", "ed25519", "-out", pem});
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  auto pub = RunProgram("openssl", {"pkey", "-in", pem, "-pubout", "-outform", "DER"});
  ASSERT_EQ(pub.exitCode, 0) << pub.err;
  ASSERT_GE(pub.out.size(), 32u);
  auto key = PrivateKey::Parse(ReadFile(pem));
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(AsText(key->Public().Raw()), pub.out.substr(pub.out.size() - 32));
}

TEST(PrivateKeyTest, RefusesWhatItCannotUse) {
  TempDir dir;
  auto encrypted = RunProgram("ssh-keygen", {"-q", "-t", "ed25519", "-N", "secret", "-f", dir.File("enc")});
  ASSERT_EQ(encrypted.exitCode, 0) << encrypted.err;
  auto ecdsa = RunProgram("ssh-keygen", {"-q", "-t", "ecdsa", "-N", "", "-f", dir.File("ecdsa")});
  ASSERT_EQ(ecdsa.exitCode, 0) << ecdsa.err;
  auto rsaPem = RunProgram("openssl", {"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024",
                                       "-out", dir.File("rsa.pem")});
  ASSERT_EQ(rsaPem.exitCode, 0) << rsaPem.err;
  std::string good = ReadFile(MakeKey(dir, "good").path);

  auto enc = PrivateKey::Parse(ReadFile(dir.File("enc")));
  ASSERT_FALSE(enc.ok());
  EXPECT_TRUE(Is(enc.error(), ErrEncryptedKey)) << enc.error().Message();
  EXPECT_FALSE(PrivateKey::Parse(ReadFile(dir.File("ecdsa"))).ok());
  EXPECT_FALSE(PrivateKey::Parse(ReadFile(dir.File("rsa.pem"))).ok());
  EXPECT_FALSE(PrivateKey::Parse("").ok());
  EXPECT_FALSE(PrivateKey::Parse("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdbZrtto91mnipMmk6fYqMgn0v/Z1GxLk3/BX1r+Iw/").ok());
  // Damage inside the base64 body: check bytes, lengths, padding.
  auto bodyStart = good.find('\n') + 1;
  for (std::size_t i = bodyStart + 20; i < good.size() - 40; i += 9) {
    std::string damaged = good;
    if (damaged[i] == '\n') continue;
    damaged[i] = damaged[i] == 'A' ? 'B' : 'A';
    auto parsed = PrivateKey::Parse(damaged);
    if (parsed.ok()) {
      // A change in the comment or the public key copy that is not checked is harmless only
      // if the key is still the same key.
      EXPECT_TRUE(ConstantTimeEqual(parsed->Seed().View(), PrivateKey::Parse(good)->Seed().View())) << i;
    }
  }
}

TEST(PrivateKeyTest, SignaturesVerifyWithThePublicKey) {
  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key.ok());
  Bytes data = {1, 2, 3, 4};
  Bytes sig = key->Sign(data);
  EXPECT_FALSE(key->Public().Verify(data, sig));
  data[0] ^= 1;
  EXPECT_TRUE(Is(key->Public().Verify(data, sig), ErrSignatureInvalid));
  auto seed = key->Seed();
  auto same = PrivateKey::FromSeed(seed.View());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Public() == key->Public());
  EXPECT_FALSE(PrivateKey::FromSeed(Bytes(31, 1)).ok());
}

}  // namespace
}  // namespace vexil::ssh::testing
