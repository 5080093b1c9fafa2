// Fuzz target for the signed release manifest: the member check, the strict decoding, the identity
// checks and the executable check of artifacttrust::Verify, on real files in a private directory.
//
// Byte 0 % 2 selects the mode; the rest is the input.
//   0: the manifest. The fuzzer signs it with its own P-256 key (pinned for the call), so every
//      input gets past the signature. No crash; rejectDuplicateFields refusing the input means
//      Verify refuses it with the same error; a verified manifest names the fixed program
//      exactly (size, digest in either case, canonical version, the fixed key id and issuer).
//   1: the signature file, next to a fixed genuine manifest: a signature by the fuzz key (the
//      seeds hold one) verifies; more than 256 bytes or none is a metadata bound error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "artifacttrust/manifest.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"

namespace {

using namespace vexil;
using namespace vexil::artifacttrust;

// The fuzz release key: a test key, used nowhere else. The seeds' signatures are made with it.
constexpr std::string_view kReleaseKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgW8VdY70s1nNcHmFs
NI6UNaDf/L6xNae6wsZ9rro4kQihRANCAAQugIwh/VuFNjzB5vHYk5G/hwoS98Ao
xwjRl/lmOxpkQHRsFmGYEN7s6yAHoO/S+8KiVMtRULSlcfq3sasRGHOy
-----END PRIVATE KEY-----
)";
constexpr std::string_view kKeyID = "fuzz-key";
constexpr std::string_view kProgram = "vexil fuzz release\n";
constexpr std::string_view kIssuer = "BILZEoglBMiFEwq/loTAaVmmg4N1s/kluZB7XFYr8jRQFtWgfR6WkYthD33ZXjqkLB6NO9oKISijcmvjVRfujD8=";
constexpr std::string_view kGenuine =
    R"({"schema_version":1,"platform":"linux-x64","version":"0.17.0","executable":"vexil-host","size":19,)"
    R"("sha256":"9b12ecb4158a18e23ed0ac1f32ef025496272f9dcd3d92d62d721e55768cc00a","key_id":"fuzz-key",)"
    R"("capsule_issuer_public_key":"BILZEoglBMiFEwq/loTAaVmmg4N1s/kluZB7XFYr8jRQFtWgfR6WkYthD33ZXjqkLB6NO9oKISijcmvjVRfujD8="})";

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  EVP_PKEY* key = nullptr;
  std::string pinned;
  std::string dir;
  std::string exe;
  std::string genuineSignature;
};

std::string sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  check(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, data, message.size()) == 1);
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data, message.size()) == 1);
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    BIO* bio = BIO_new_mem_buf(kReleaseKey.data(), static_cast<int>(kReleaseKey.size()));
    out.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(out.key != nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(out.key, &der);
    check(n > 0);
    out.pinned = encoding::Base64Std(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    auto dir = platform::MakeTempDir("vexil-release-manifest-fuzz-");
    check(dir.ok());
    out.dir = *dir;
    out.exe = platform::JoinPath({out.dir, "vexil-host"});
    writeFile(out.exe, kProgram);
    out.genuineSignature = sign(out.key, kGenuine);
    // The directory is left behind when the process ends: libFuzzer gives no hook after the
    // last input, and it holds three small files.
    return out;
  }();
  return f;
}

bool canonicalNumber(std::string_view n) {
  if (n.empty() || (n.size() > 1 && n[0] == '0')) return false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool canonicalVersion(std::string_view v) {
  const std::size_t a = v.find('.');
  const std::size_t b = a == std::string_view::npos ? a : v.find('.', a + 1);
  return b != std::string_view::npos && canonicalNumber(v.substr(0, a)) &&
         canonicalNumber(v.substr(a + 1, b - a - 1)) && canonicalNumber(v.substr(b + 1));
}

Result<Manifest> verify(const Fixture& f) { return Verify(f.exe, "linux-x64", "", f.pinned, kKeyID); }

void manifestMode(const Fixture& f, std::string_view manifest) {
  writeFile(platform::JoinPath({f.dir, "release-manifest.json"}), manifest);
  writeFile(platform::JoinPath({f.dir, "release-manifest.sig"}), sign(f.key, manifest));
  const Error members = rejectDuplicateFields(manifest);
  const Result<Manifest> m = verify(f);
  if (manifest.empty() || manifest.size() > kManifestLimit) {
    check(!m && Is(m.error(), ErrMetadataNotBounded));
    return;
  }
  if (members) {
    check(!m && SameError(m.error(), members));
    return;
  }
  if (!m) return;
  check(m->SchemaVersion == 1 && m->Platform == "linux-x64" && m->Executable == "vexil-host");
  check(m->KeyID == kKeyID && m->CapsuleIssuerPublicKey == kIssuer && canonicalVersion(m->Version));
  check(m->Size == static_cast<std::int64_t>(kProgram.size()));
  check(EqualFoldASCII(m->SHA256, encoding::Hex(Sha256(kProgram))));
}

void signatureMode(const Fixture& f, std::string_view signature) {
  writeFile(platform::JoinPath({f.dir, "release-manifest.json"}), kGenuine);
  writeFile(platform::JoinPath({f.dir, "release-manifest.sig"}), signature);
  const Result<Manifest> m = verify(f);
  if (signature.empty() || signature.size() > kSignatureLimit) {
    check(!m && Is(m.error(), ErrMetadataNotBounded));
    return;
  }
  // A signature of the genuine manifest by the fuzz key verifies; anything else is refused as a
  // signature, never later.
  if (signature == f.genuineSignature) check(m.ok());
  if (!m) check(SameError(m.error(), ErrSignatureInvalid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    manifestMode(f, input);
  } else {
    signatureMode(f, input);
  }
  return 0;
}
