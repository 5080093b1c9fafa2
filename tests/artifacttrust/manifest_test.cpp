// The signed release manifest check on real files: a release directory per test, its manifest
// signed with a key made for the test, and the edge cases of each step as tables.
#include "artifacttrust/manifest.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "platform/file_io.hpp"
#include "platform/temp_dir.hpp"

namespace vexil::artifacttrust {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr std::string_view kKeyID = "test-key-1";

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

PKey newKey(const char* type, const char* curve) {
  return PKey(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string spkiBase64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out = encoding::Base64Std(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

// The uncompressed point of a P-256 key, standard base64 with padding.
std::string pointBase64(EVP_PKEY* key) {
  unsigned char point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point, sizeof point, &len);
  return encoding::Base64Std(std::span<const std::uint8_t>(point, len));
}

std::string sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A release directory: the executable, a manifest built from members (in this order, values as
// JSON text), and its signature.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(key && issuer);
    pinned = spkiBase64(key.get());
    exe = dir.Join("vexil-host");
    writeFile(exe, program);
  }
  void TearDown() override { SetBeforeOpenHookForTesting(nullptr); }

  std::vector<std::pair<std::string, std::string>> members() const {
    return {{"schema_version", "1"},
            {"platform", "\"linux-x64\""},
            {"version", "\"0.17.0\""},
            {"executable", "\"vexil-host\""},
            {"size", std::to_string(program.size())},
            {"sha256", "\"" + encoding::Hex(Sha256(program)) + "\""},
            {"key_id", "\"" + std::string(kKeyID) + "\""},
            {"capsule_issuer_public_key", "\"" + pointBase64(issuer.get()) + "\""}};
  }
  static std::string text(const std::vector<std::pair<std::string, std::string>>& ms) {
    std::string out = "{";
    for (const auto& [name, value] : ms) out += (out.size() > 1 ? ",\"" : "\"") + name + "\":" + value;
    return out + "}";
  }
  // The members with `name` given `value` (an empty value removes it).
  std::string with(const std::string& name, const std::string& value) const {
    auto ms = members();
    for (auto it = ms.begin(); it != ms.end(); ++it) {
      if (it->first != name) continue;
      if (value.empty()) ms.erase(it);
      else it->second = value;
      break;
    }
    return text(ms);
  }
  void publish(std::string_view manifest) {
    writeFile(dir.Join("release-manifest.json"), manifest);
    writeFile(dir.Join("release-manifest.sig"), sign(key.get(), manifest));
  }
  Result<Manifest> verify(std::string_view version = "0.17.0") {
    return Verify(exe, "linux-x64", version, pinned, kKeyID);
  }

  TempDir dir;
  PKey key = newKey("EC", "P-256");
  PKey issuer = newKey("EC", "P-256");
  std::string pinned;
  std::string exe;
  std::string program = "#!/bin/sh\necho a release\n";
};

TEST_F(ManifestTest, AGenuineReleaseVerifies) {
  publish(text(members()));
  auto m = verify();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->Platform, "linux-x64");
  EXPECT_EQ(m->Version, "0.17.0");
  EXPECT_EQ(m->Executable, "vexil-host");
  EXPECT_EQ(m->Size, static_cast<std::int64_t>(program.size()));
  EXPECT_EQ(m->SHA256, encoding::Hex(Sha256(program)));
  EXPECT_EQ(m->KeyID, kKeyID);
  EXPECT_EQ(m->CapsuleIssuerPublicKey, pointBase64(issuer.get()));
  // No requested version: any canonical one; white space around the object is no content.
  publish(" \n" + text(members()) + "\r\n\t ");
  EXPECT_TRUE(verify("")) << verify("").error().Message();
  // Upper-case hexadecimal digits match the lower-case digest.
  std::string upper = encoding::Hex(Sha256(program));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(with("sha256", "\"" + upper + "\""));
  EXPECT_TRUE(verify()) << verify().error().Message();
}

// Without a pinned key or key id no file is opened: not of a genuine release (the hook before each
// opening is never called), nor where there is nothing at all.
TEST_F(ManifestTest, UnconfiguredTrustFailsBeforeAnyFile) {
  publish(text(members()));
  int opened = 0;
  SetBeforeOpenHookForTesting([&](const std::string&) { ++opened; });
  struct Case {
    std::string key, id;
  } cases[] = {{"", std::string(kKeyID)}, {pinned, ""}, {"", ""}};
  for (const auto& c : cases) {
    for (const std::string& path : {exe, dir.Join("missing/vexil-host")}) {
      auto m = Verify(path, "linux-x64", "0.17.0", c.key, c.id);
      ASSERT_FALSE(m);
      EXPECT_TRUE(SameError(m.error(), ErrTrustNotConfigured)) << m.error().Message();
    }
  }
  EXPECT_EQ(opened, 0);
  // The same release with both given opens its three files.
  EXPECT_TRUE(verify());
  EXPECT_EQ(opened, 3);
}

TEST_F(ManifestTest, PinnedKeyMustBeABase64P256PublicKey) {
  publish(text(members()));
  PKey ed = newKey("ED25519", nullptr);
  PKey p384 = newKey("EC", "P-384");
  std::string trailing = encoding::Base64Std(
      [&] { auto b = *encoding::DecodeBase64Std(pinned); b.push_back(0); return b; }());
  struct Case {
    std::string name, key;
    const Error* want;
  } cases[] = {
      {"not base64", "not base64!", &ErrInvalidPinnedKey},
      {"unpadded", pinned.substr(0, pinned.find('=')), &ErrInvalidPinnedKey},
      {"not DER", encoding::Base64Std(AsBytes("hello")), &ErrInvalidPinnedKey},
      {"bytes after the key", trailing, &ErrInvalidPinnedKey},
      {"Ed25519", spkiBase64(ed.get()), &ErrPinnedKeyNotP256},
      {"P-384", spkiBase64(p384.get()), &ErrPinnedKeyNotP256},
  };
  for (const auto& c : cases) {
    auto m = Verify(exe, "linux-x64", "0.17.0", c.key, kKeyID);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(SameError(m.error(), *c.want)) << c.name << ": " << m.error().Message();
  }
}

TEST_F(ManifestTest, MetadataFilesMustBeBoundedRegularFiles) {
  const std::string manifest = text(members());
  const std::string sigPath = dir.Join("release-manifest.sig");
  const std::string manifestPath = dir.Join("release-manifest.json");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string prefix;
    const Error* want;
  } cases[] = {
      {"signature of 257 bytes", [&] { writeFile(sigPath, std::string(257, 'x')); }, "read release signature: ",
       &ErrMetadataNotBounded},
      {"empty signature", [&] { writeFile(sigPath, ""); }, "read release signature: ", &ErrMetadataNotBounded},
      {"signature a link", [&] {
         writeFile(dir.Join("real.sig"), sign(key.get(), manifest));
         fs::remove(sigPath);
         fs::create_symlink("real.sig", sigPath);
       }, "read release signature: ", &ErrMetadataNotBounded},
      {"signature a directory", [&] { fs::remove(sigPath); fs::create_directory(sigPath); }, "read release signature: ",
       &ErrMetadataNotBounded},
      {"manifest over 16384 bytes", [&] { writeFile(manifestPath, manifest + std::string(16385 - manifest.size(), ' ')); },
       "read release manifest: ", &ErrMetadataNotBounded},
      {"manifest missing", [&] { fs::remove(manifestPath); }, "read release manifest: ", &platform::ErrNotExist},
      {"signature missing", [&] { fs::remove(sigPath); }, "read release signature: ", &platform::ErrNotExist},
  };
  for (const auto& c : cases) {
    fs::remove_all(sigPath);
    publish(manifest);
    c.arrange();
    auto m = verify();
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(Is(m.error(), *c.want)) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << m.error().Message();
  }
  // The exact texts of the edge case.
  fs::remove_all(sigPath);
  writeFile(sigPath, std::string(257, 'x'));
  EXPECT_EQ(verify().error().Message(), "read release signature: release metadata must be a bounded regular file");
}

TEST_F(ManifestTest, SignatureCoversTheExactBytes) {
  const std::string manifest = text(members());
  PKey other = newKey("EC", "P-256");
  struct Case {
    std::string name, manifest, signature;
  } cases[] = {
      {"another key", manifest, sign(other.get(), manifest)},
      {"one byte added", manifest + " ", sign(key.get(), manifest)},
      {"not a signature", manifest, "0123456789"},
      {"a signature of 256 bytes", manifest, std::string(256, '\x30')},
  };
  for (const auto& c : cases) {
    writeFile(dir.Join("release-manifest.json"), c.manifest);
    writeFile(dir.Join("release-manifest.sig"), c.signature);
    auto m = verify();
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(SameError(m.error(), ErrSignatureInvalid)) << c.name << ": " << m.error().Message();
  }
}

// Signed manifests whose members or shape are wrong: each is refused after the signature check.
TEST_F(ManifestTest, MembersAndShape) {
  const std::string good = text(members());
  const std::string body = good.substr(1, good.size() - 2);
  struct Case {
    std::string name, manifest;
    const Error* want;
  } cases[] = {
      {"size twice", "{" + body + ",\"size\":" + std::to_string(program.size()) + "}", &ErrDuplicateField},
      {"size twice, escaped", "{" + body + ",\"\\u0073ize\":1}", &ErrDuplicateField},
      {"unknown member", "{" + body + ",\"note\":\"x\"}", &ErrDuplicateField},
      {"member in another case", "{\"Size\":1," + body.substr(body.find("\"platform\"")) + "}", &ErrDuplicateField},
      {"an array", "[" + good + "]", &ErrNotAnObject},
      {"a string", "\"manifest\"", &ErrNotAnObject},
      {"not JSON", "manifest", &ErrNotAnObject},
      {"member value broken", with("platform", "\"linux-x64"), &ErrMalformedManifest},
      {"object not closed", good.substr(0, good.size() - 1), &ErrMalformedManifest},
      {"size as text", with("size", "\"25\""), &ErrMalformedManifest},
      {"schema version with fraction", with("schema_version", "1.0"), &ErrMalformedManifest},
      {"nested value broken", with("platform", "{\"a\":[1,}"), &ErrMalformedManifest},
      {"second value after the object", good + "{}", &ErrTrailingContent},
      {"second copy after the object", good + "\n" + good, &ErrTrailingContent},
      {"text after the object", good + " x", &ErrTrailingContent},
  };
  for (const auto& c : cases) {
    publish(c.manifest);
    auto m = verify();
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(SameError(m.error(), *c.want)) << c.name << ": " << m.error().Message();
    // rejectDuplicateFields alone gives the member errors and passes the rest on.
    Error direct = rejectDuplicateFields(c.manifest);
    if (c.want == &ErrTrailingContent) {
      EXPECT_FALSE(direct) << c.name;
    } else if (c.want == &ErrDuplicateField || c.want == &ErrNotAnObject) {
      EXPECT_TRUE(SameError(direct, *c.want)) << c.name << ": " << direct.Message();
    }
  }
}

TEST_F(ManifestTest, Identity) {
  PKey p256 = newKey("EC", "P-256");
  struct Case {
    std::string name, manifest;
    std::string platform = "linux-x64";
    std::string version = "0.17.0";
    const Error* want = &ErrIdentityInvalid;
  } cases[] = {
      {"schema 2", with("schema_version", "2")},
      {"schema missing", with("schema_version", "")},
      {"Windows platform", with("platform", "\"win-x64\"")},
      {"Windows requested and named", with("platform", "\"win-x64\""), "win-x64"},
      {"another executable", with("executable", "\"vexil-host.exe\"")},
      {"another key id", with("key_id", "\"test-key-2\"")},
      {"leading zero in the patch", with("version", "\"0.17.00\""), "linux-x64", ""},
      {"leading zero in the minor", with("version", "\"0.017.0\""), "linux-x64", ""},
      {"leading zero in the major", with("version", "\"01.17.0\""), "linux-x64", ""},
      {"two numbers", with("version", "\"0.17\""), "linux-x64", ""},
      {"a suffix", with("version", "\"0.17.0-rc1\""), "linux-x64", ""},
      {"size 0", with("size", "0")},
      {"size over 250 MiB", with("size", "262144001")},
      {"size negative", with("size", "-1")},
      {"digest of 63 digits", with("sha256", "\"" + encoding::Hex(Sha256(program)).substr(1) + "\"")},
      {"another version requested", text(members()), "linux-x64", "0.17.1", &ErrVersionMismatch},
      {"version with zero requested", with("version", "\"0.17.00\""), "linux-x64", "0.17.00"},
  };
  for (const auto& c : cases) {
    publish(c.manifest);
    auto m = Verify(exe, c.platform, c.version, pinned, kKeyID);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(SameError(m.error(), *c.want)) << c.name << ": " << m.error().Message();
  }
}

TEST_F(ManifestTest, CapsuleIssuerKeyAndDigestForm) {
  const std::string point = pointBase64(issuer.get());
  auto bytes = *encoding::DecodeBase64Std(point);
  auto compressed = bytes;
  compressed[0] = 0x02;
  auto offCurve = bytes;
  offCurve[64] ^= 1;
  std::string nonCanonical = point;
  nonCanonical[86] = nonCanonical[86] == 'A' ? 'B' : 'A';  // bits past the 65th byte set or cleared
  if (encoding::Base64Std(*encoding::DecodeBase64Std(nonCanonical)) == nonCanonical) nonCanonical[86] = 'B';
  struct Case {
    std::string name, manifest;
    const Error* want;
  } cases[] = {
      {"without padding", with("capsule_issuer_public_key", "\"" + point.substr(0, point.find('=')) + "\""),
       &ErrIssuerKeyMissing},
      {"empty", with("capsule_issuer_public_key", "\"\""), &ErrIssuerKeyMissing},
      {"missing", with("capsule_issuer_public_key", ""), &ErrIssuerKeyMissing},
      {"base64url", with("capsule_issuer_public_key", "\"" + encoding::Base64URL(bytes) + "\""), &ErrIssuerKeyMissing},
      {"not canonical", with("capsule_issuer_public_key", "\"" + nonCanonical + "\""), &ErrIssuerKeyMissing},
      {"compressed form", with("capsule_issuer_public_key", "\"" + encoding::Base64Std(compressed) + "\""),
       &ErrIssuerKeyMissing},
      {"32 bytes", with("capsule_issuer_public_key", "\"" + encoding::Base64Std(std::span(bytes).first(32)) + "\""),
       &ErrIssuerKeyMissing},
      {"off the curve", with("capsule_issuer_public_key", "\"" + encoding::Base64Std(offCurve) + "\""),
       &ErrIssuerKeyNotOnCurve},
      {"digest not hexadecimal", with("sha256", "\"" + std::string(64, 'g') + "\""), &ErrInvalidHash},
  };
  for (const auto& c : cases) {
    publish(c.manifest);
    auto m = verify();
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(SameError(m.error(), *c.want)) << c.name << ": " << m.error().Message();
  }
  publish(with("capsule_issuer_public_key", "\"" + point.substr(0, point.find('=')) + "\""));
  EXPECT_EQ(verify().error().Message(),
            "release manifest requires the Rescue issuer public key; rebuild this Linux release");
}

TEST_F(ManifestTest, TheExecutableOnDisk) {
  const std::string manifest = text(members());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const Error* want;
  } cases[] = {
      {"a link to the genuine file", [&] {
         fs::rename(exe, dir.Join("real"));
         fs::create_symlink("real", exe);
       }, &ErrExecutableMismatch},
      {"one byte longer", [&] { writeFile(exe, program + "\n"); }, &ErrExecutableMismatch},
      {"one byte shorter", [&] { writeFile(exe, program.substr(1)); }, &ErrExecutableMismatch},
      {"a directory", [&] { fs::remove(exe); fs::create_directory(exe); }, &ErrExecutableMismatch},
      {"another program of the same size", [&] { writeFile(exe, std::string(program.size(), 'x')); },
       &ErrExecutableHash},
      {"missing", [&] { fs::remove(exe); }, &platform::ErrNotExist},
  };
  for (const auto& c : cases) {
    fs::remove_all(exe);
    fs::remove_all(dir.Join("real"));
    writeFile(exe, program);
    publish(manifest);
    c.arrange();
    auto m = verify();
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(Is(m.error(), *c.want)) << c.name << ": " << m.error().Message();
  }
}

// Files that change between the look and the open: the hook runs in exactly that window, so the
// replacement happens there every time (no race to win).
TEST_F(ManifestTest, FilesChangedBetweenLookAndOpen) {
  publish(text(members()));
  const std::string genuineSig = sign(key.get(), text(members()));
  struct Case {
    std::string name;
    std::string target;  // the file whose opening the hook precedes
    std::function<void(const std::string&)> change;
    const Error* want;
  } cases[] = {
      {"executable replaced by a file of the same size and bytes", exe, [&](const std::string& path) {
         writeFile(path + ".new", program);
         fs::rename(path + ".new", path);
       }, &ErrExecutableChanged},
      // The same file, grown after the look: hashing stops after size + 1 bytes and sees the extra one.
      {"executable grown in place", exe, [&](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::app) << "x";
       }, &ErrExecutableHash},
      {"signature replaced", dir.Join("release-manifest.sig"), [&](const std::string& path) {
         writeFile(path + ".new", genuineSig);
         fs::rename(path + ".new", path);
       }, &ErrMetadataChanged},
      {"manifest replaced", dir.Join("release-manifest.json"), [&](const std::string& path) {
         writeFile(path + ".new", text(members()));
         fs::rename(path + ".new", path);
       }, &ErrMetadataChanged},
  };
  for (const auto& c : cases) {
    fs::remove_all(exe);
    fs::remove_all(exe + ".moved");
    writeFile(exe, program);
    publish(text(members()));
    int calls = 0;
    SetBeforeOpenHookForTesting([&](const std::string& path) {
      if (fs::path(path).filename() != fs::path(c.target).filename()) return;
      ++calls;
      c.change(path);
    });
    auto m = verify();
    SetBeforeOpenHookForTesting(nullptr);
    EXPECT_EQ(calls, 1) << c.name;
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(Is(m.error(), *c.want)) << c.name << ": " << m.error().Message();
  }
}

TEST_F(ManifestTest, ReadRegularBounds) {
  const std::string path = dir.Join("data");
  writeFile(path, "1234");
  auto four = readRegular(path, 4);
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(std::string(AsText(*four)), "1234");
  auto three = readRegular(path, 3);
  ASSERT_FALSE(three);
  EXPECT_TRUE(SameError(three.error(), ErrMetadataNotBounded));
  // Grown between the look and the open: more than the limit is read.
  SetBeforeOpenHookForTesting([&](const std::string&) { writeFile(path, "12345"); });
  auto grown = readRegular(path, 4);
  SetBeforeOpenHookForTesting(nullptr);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(SameError(grown.error(), ErrMetadataTooLarge)) << grown.error().Message();
}

}  // namespace
}  // namespace vexil::artifacttrust
