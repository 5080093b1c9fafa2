#include "ssh/public_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace vexil::ssh {
namespace {

// The technician key of the shared capsule vectors, made by an independent implementation.
constexpr std::string_view kVectorKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdbZrtto91mnipMmk6fYqMgn0v/Z1GxLk3/BX1r+Iw/";
constexpr std::string_view kVectorFingerprint = "SHA256:PShL5f+IdMzzfTheDXyhH7hlWaB9vqLN7N/tD0Ko2Ok";

struct Ed25519Pair {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};

  Bytes Public() const {
    Bytes raw(32);
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len);
    return raw;
  }
  Bytes Sign(std::span<const std::uint8_t> message) const {
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

Bytes sshString(std::string_view a, std::span<const std::uint8_t> b) {
  Bytes out;
  auto put = [&](std::span<const std::uint8_t> s) {
    auto n = static_cast<std::uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), s.begin(), s.end());
  };
  put(AsBytes(a));
  put(b);
  return out;
}

TEST(SSHPublicKey, VectorKeyForms) {
  std::string comment = "unchanged";
  auto key = PublicKey::ParseAuthorizedKey(kVectorKey, &comment);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(comment, "");
  EXPECT_EQ(key->Fingerprint(), kVectorFingerprint);
  EXPECT_EQ(key->AuthorizedKey(), kVectorKey);
  EXPECT_EQ(key->Type(), "ssh-ed25519");

  auto fromWire = PublicKey::ParseWire(key->Wire());
  ASSERT_TRUE(fromWire);
  EXPECT_EQ(*fromWire, *key);
  auto fromRaw = PublicKey::FromRaw(key->Raw());
  ASSERT_TRUE(fromRaw);
  EXPECT_EQ(*fromRaw, *key);
}

TEST(SSHPublicKey, AuthorizedKeyLines) {
  const std::string blob(kVectorKey.substr(12));
  struct Case {
    std::string name;
    std::string text;
    std::string comment;
  };
  const std::vector<Case> cases = {
      {"comment", std::string(kVectorKey) + " tech@laptop", "tech@laptop"},
      {"comment with spaces", std::string(kVectorKey) + "\tJane Doe  laptop \n", "Jane Doe  laptop"},
      {"crlf", std::string(kVectorKey) + " c\r\n", "c"},
      {"leading blank and comment lines", "\n# keys\n   \n" + std::string(kVectorKey) + " c", "c"},
      {"options", "no-pty,from=\"10.0.0.1\" " + std::string(kVectorKey) + " c", "c"},
      {"quoted option with spaces", "command=\"echo a \\\" b\",no-pty ssh-ed25519 " + blob + " c", "c"},
      {"bad line then good line", "ssh-rsa AAAAB3NzaC1yc2E c\n" + std::string(kVectorKey) + " d", "d"},
  };
  for (const auto& c : cases) {
    std::string comment;
    auto key = PublicKey::ParseAuthorizedKey(c.text, &comment);
    ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
    EXPECT_EQ(key->Fingerprint(), kVectorFingerprint) << c.name;
    EXPECT_EQ(comment, c.comment) << c.name;
  }

  // An ECDSA key blob under the Ed25519 label, other key types, broken base64.
  const std::string ecdsaBlob = "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBBxUbIpf1lXqvWRdSPfLYRUB4IRB1RkyTB90TXEGmpHxkuDXnruC52/tT3xXenZgZA6/FSbEg/fQ/Ynhi5+ukh4=";
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string("# only a comment\n"), "ssh-ed25519 " + ecdsaBlob,
                                 "ecdsa-sha2-nistp256 " + ecdsaBlob, "ssh-ed25519 !!!!", std::string("ssh-ed25519"),
                                 "ssh-ed25519 " + blob.substr(0, 40), "no-pty,command=\"unterminated " + blob}) {
    auto key = PublicKey::ParseAuthorizedKey(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_TRUE(SameError(key.error(), ErrNoKeyFound)) << bad;
  }
}

TEST(SSHPublicKey, WireAndRawErrors) {
  Bytes raw(32, 1);
  struct Case {
    std::string name;
    Bytes wire;
    std::string message;
  };
  Bytes good = sshString("ssh-ed25519", raw);
  Bytes junk = good;
  junk.push_back(0);
  const std::vector<Case> cases = {
      {"empty", {}, "ssh: short read"},
      {"cut key", Bytes(good.begin(), good.end() - 1), "ssh: short read"},
      {"length beyond input", {0xFF, 0xFF, 0xFF, 0xFF, 's'}, "ssh: short read"},
      {"other algorithm", sshString("ssh-rsa", raw), "ssh: unknown key algorithm: ssh-rsa"},
      {"trailing junk", junk, "ssh: trailing junk in public key"},
      {"short key", sshString("ssh-ed25519", Bytes(31, 1)), "ssh: invalid size 31 for Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey::ParseWire(c.wire);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Message(), c.message) << c.name;
  }
  EXPECT_EQ(PublicKey::FromRaw(Bytes(33, 1)).error().Message(), "ssh: invalid size 33 for Ed25519 public key");
  EXPECT_TRUE(PublicKey::ParseWire(good));
}

TEST(SSHPublicKey, VerifySignatures) {
  Ed25519Pair pair;
  ASSERT_NE(pair.key, nullptr);
  auto key = PublicKey::FromRaw(pair.Public());
  ASSERT_TRUE(key);
  Bytes message = {'s', 'e', 's', 's', 'i', 'o', 'n'};
  Bytes sig = pair.Sign(message);

  EXPECT_FALSE(key->VerifyRaw(message, sig));
  EXPECT_FALSE(key->Verify(message, sshString("ssh-ed25519", sig)));

  Bytes otherMessage = message;
  otherMessage.back() ^= 1;
  Bytes badSig = sig;
  badSig[10] ^= 1;
  EXPECT_TRUE(SameError(key->VerifyRaw(otherMessage, sig), ErrSignatureInvalid));
  EXPECT_TRUE(SameError(key->VerifyRaw(message, badSig), ErrSignatureInvalid));
  EXPECT_TRUE(SameError(key->Verify(message, sshString("ssh-ed25519", badSig)), ErrSignatureInvalid));
  EXPECT_EQ(key->Verify(message, sshString("ssh-rsa", sig)).Message(),
            "ssh: signature type ssh-rsa for key type ssh-ed25519");
  EXPECT_EQ(key->VerifyRaw(message, Bytes(sig.begin(), sig.end() - 1)).Message(),
            "ssh: invalid size 63 for Ed25519 signature");
  EXPECT_EQ(key->Verify(message, Bytes{0, 0}).Message(), "ssh: short read");

  Ed25519Pair other;
  auto otherKey = PublicKey::FromRaw(other.Public());
  ASSERT_TRUE(otherKey);
  EXPECT_TRUE(SameError(otherKey->VerifyRaw(message, sig), ErrSignatureInvalid));
}

// OpenSSH itself agrees on the authorized-keys form and the fingerprint.
TEST(SSHPublicKey, MatchesOpenSSH) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen not installed";
  auto dir = std::filesystem::temp_directory_path() / ("vexil-ssh-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto keyPath = (dir / "id").string();
  std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C tech@test -f '" + keyPath + "' </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  std::ifstream in(keyPath + ".pub");
  std::stringstream line;
  line << in.rdbuf();
  std::string comment;
  auto key = PublicKey::ParseAuthorizedKey(line.str(), &comment);
  ASSERT_TRUE(key) << key.error().Message() << ": " << line.str();
  EXPECT_EQ(comment, "tech@test");
  EXPECT_EQ(key->AuthorizedKey() + " tech@test\n", line.str());

  std::string fpCmd = "ssh-keygen -l -E sha256 -f '" + keyPath + ".pub'";
  FILE* p = ::popen(fpCmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 512> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  EXPECT_EQ(::pclose(p), 0);
  // "256 SHA256:... tech@test (ED25519)"
  EXPECT_NE(out.find(" " + key->Fingerprint() + " "), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil::ssh
