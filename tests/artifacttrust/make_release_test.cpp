// scripts/make-release on this build's vexil-host: the release directory it writes passes the
// manifest check and the publisher check, names itself correctly in release.json, and a copy of
// another version reports that version when run.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "artifacttrust/manifest.hpp"
#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "platform/signature_verifier.hpp"
#include "platform/temp_dir.hpp"
#include "support/path_stand_in.hpp"
#include "support/run_process.hpp"

namespace vexil::artifacttrust {

struct ReleaseFile {
  std::string ReleaseID, Version, Platform, SHA256, Publisher, SignatureScheme, SignatureKeyID;
};

}  // namespace vexil::artifacttrust

template <>
inline constexpr auto vexil::json::kFields<vexil::artifacttrust::ReleaseFile> = vexil::json::Fields(
    vexil::json::Field("release_id", &vexil::artifacttrust::ReleaseFile::ReleaseID),
    vexil::json::Field("version", &vexil::artifacttrust::ReleaseFile::Version),
    vexil::json::Field("platform", &vexil::artifacttrust::ReleaseFile::Platform),
    vexil::json::Field("sha256", &vexil::artifacttrust::ReleaseFile::SHA256),
    vexil::json::Field("publisher", &vexil::artifacttrust::ReleaseFile::Publisher),
    vexil::json::Field("signature_scheme", &vexil::artifacttrust::ReleaseFile::SignatureScheme),
    vexil::json::Field("signature_key_id", &vexil::artifacttrust::ReleaseFile::SignatureKeyID));

namespace vexil::artifacttrust {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using vexil::testing::ProcessResult;
using vexil::testing::RunProcess;

const std::string kScript = std::string(VEXIL_SOURCE_DIR) + "/scripts/make-release";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProcessResult makeRelease(const std::vector<std::string>& args) {
  std::vector<std::string> all = {kScript, "--build", VEXIL_BUILD_DIR};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess("/bin/bash", all, "", std::chrono::minutes(2));
}

// The version the executable embeds, as its worker reports it when asked to be another: the
// "worker_failure" line carries it.
std::string reportedVersion(const std::string& exe, const std::string& scratch) {
  ProcessResult r = RunProcess(exe, {"worker", "--root", scratch + "/no-root", "--worker-version", "0.0.0-test"});
  const std::string marker = "\"supervisor_type\":\"worker_failure\",\"version\":\"";
  const std::size_t at = r.out.find(marker);
  if (at == std::string::npos) return "no version in: " + r.out + r.err;
  const std::size_t start = at + marker.size();
  return r.out.substr(start, r.out.find('"', start) - start);
}

// Another version of the build's length: its last digit moved on by one.
std::string otherVersion() {
  std::string v(build::kHostVersion);
  v.back() = v.back() == '9' ? (v.size() > 1 && v[v.size() - 2] == '.' ? '0' : '8') : static_cast<char>(v.back() + 1);
  return v;
}

class MakeReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (build::kDevReleasePrivateKey.empty() || build::kReleaseManifestKey.empty()) {
      GTEST_SKIP() << "this build has no development release key";
    }
    ASSERT_TRUE(dir.ok());
  }

  ReleaseFile releaseFile(const std::string& out) {
    ReleaseFile r;
    Error err = json::DecodeStrict(readFile(out + "/release.json"), r);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }

  TempDir dir;
};

TEST_F(MakeReleaseTest, TheBuildsOwnVersionPassesBothChecks) {
  const std::string out = dir.Join("release");
  ProcessResult r = makeRelease({"--out", out});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string exe = out + "/vexil-host";
  auto m = Verify(exe, "linux-x64", build::kHostVersion, build::kReleaseManifestKey, build::kReleaseKeyID);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->CapsuleIssuerPublicKey, build::kCapsuleIssuerKey);
  EXPECT_EQ(m->KeyID, build::kReleaseKeyID);

  vexil::testing::ScopedEnv trust("SSL_CERT_FILE", std::string(VEXIL_BUILD_DIR) + "/devkeys/signing-ca.pem");
  platform::AuthenticodeVerifier verifier;
  auto signer = verifier.Verify(exe);
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ(*signer, build::kExpectedPublisher);

  ReleaseFile rel = releaseFile(out);
  EXPECT_EQ(rel.ReleaseID, "host-" + std::string(build::kHostVersion) + "-linux-x64");
  EXPECT_EQ(rel.Version, build::kHostVersion);
  EXPECT_EQ(rel.Platform, "linux-x64");
  EXPECT_EQ(rel.SHA256, encoding::Hex(Sha256(readFile(exe))));
  EXPECT_EQ(rel.SHA256, m->SHA256);
  EXPECT_EQ(rel.Publisher, build::kExpectedPublisher);
  EXPECT_EQ(rel.SignatureScheme, "ecdsa-p256-sha256");
  EXPECT_EQ(rel.SignatureKeyID, build::kReleaseKeyID);
  EXPECT_EQ(reportedVersion(exe, dir.path()), build::kHostVersion);
}

TEST_F(MakeReleaseTest, AnotherVersionIsACopyThatReportsIt) {
  const std::string version = otherVersion();
  ASSERT_NE(version, build::kHostVersion);
  const std::string out = dir.Join("release");
  ProcessResult r = makeRelease({"--out", out, "--version", version, "--release-id", "candidate-1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string exe = out + "/vexil-host";
  EXPECT_EQ(reportedVersion(exe, dir.path()), version);

  auto m = Verify(exe, "linux-x64", version, build::kReleaseManifestKey, build::kReleaseKeyID);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, version);
  auto old = Verify(exe, "linux-x64", build::kHostVersion, build::kReleaseManifestKey, build::kReleaseKeyID);
  ASSERT_FALSE(old);
  EXPECT_TRUE(SameError(old.error(), ErrVersionMismatch)) << old.error().Message();

  vexil::testing::ScopedEnv trust("SSL_CERT_FILE", std::string(VEXIL_BUILD_DIR) + "/devkeys/signing-ca.pem");
  auto signer = platform::AuthenticodeVerifier().Verify(exe);
  ASSERT_TRUE(signer) << signer.error().Message();
  EXPECT_EQ(*signer, build::kExpectedPublisher);

  ReleaseFile rel = releaseFile(out);
  EXPECT_EQ(rel.ReleaseID, "candidate-1");
  EXPECT_EQ(rel.Version, version);
  EXPECT_EQ(rel.SHA256, m->SHA256);
  // The build's own executable is untouched.
  EXPECT_EQ(reportedVersion(VEXIL_HOST_BINARY, dir.path()), build::kHostVersion);
}

TEST_F(MakeReleaseTest, AWindowsReleaseHasNoManifest) {
  const std::string out = dir.Join("release");
  ProcessResult r = makeRelease({"--out", out, "--platform", "win-x64"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(out + "/vexil-host"));
  EXPECT_FALSE(fs::exists(out + "/release-manifest.json"));
  EXPECT_FALSE(fs::exists(out + "/release-manifest.sig"));
  ReleaseFile rel = releaseFile(out);
  EXPECT_EQ(rel.Platform, "win-x64");
  EXPECT_EQ(rel.SignatureScheme, "authenticode");
  EXPECT_EQ(rel.SignatureKeyID, "");
  EXPECT_EQ(rel.SHA256, encoding::Hex(Sha256(readFile(out + "/vexil-host"))));
}

TEST_F(MakeReleaseTest, RefusedRequestsWriteNothing) {
  const std::string version(build::kHostVersion);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // part of the error text
  } cases[] = {
      {"a longer version", {"--version", version + "0"}, "as many characters"},
      {"a leading zero", {"--version", "0" + version.substr(0, version.size() - 1)}, "leading zeros"},
      {"not a version", {"--version", std::string(version.size(), 'x')}, "leading zeros"},
      {"another platform", {"--platform", "mac-arm64"}, "unknown platform"},
      {"a release id with a slash", {"--release-id", "a/b"}, "release id"},
  };
  for (const auto& c : cases) {
    const std::string out = dir.Join("release");
    std::vector<std::string> args = {"--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = makeRelease(args);
    EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

}  // namespace
}  // namespace vexil::artifacttrust
