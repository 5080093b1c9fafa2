// The policy an update notice must pass before anything is downloaded: each refusal, the order of
// the checks, and the identity a notice gives its release.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hostupdate/notice.hpp"

namespace vexil::hostupdate {
namespace {

const std::string kPublisher = "CN=Vexil Test Signing, O=Vexil, C=DE";
const std::string kKeyID = "release-key-1";
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A notice that passes against active version 1.2.3 on the Windows path.
Notice windowsNotice() {
  return Notice{.ReleaseID = "r-17",
                .Version = "1.3.0",
                .PackageURL = "https://bridge.example/releases/r-17/vexil-host.exe",
                .SHA256 = kDigest,
                .Publisher = kPublisher};
}

// The same release on the Linux path, signed with the pinned key.
Notice linuxNotice() {
  Notice n = windowsNotice();
  n.Platform = "linux-x64";
  n.SignatureScheme = "ecdsa-p256-sha256";
  n.SignatureKeyID = kKeyID;
  n.PackageURL = "https://bridge.example/releases/r-17/vexil-host";
  n.ManifestURL = "https://bridge.example/releases/r-17/release-manifest.json";
  n.SignatureURL = "https://bridge.example/releases/r-17/release-manifest.sig";
  return n;
}

TEST(ValidateNotice, Table) {
  struct Case {
    std::string name;
    std::function<Notice()> notice;
    std::string want;             // empty: the notice passes
    const Error* sentinel = nullptr;  // when set, Is(err, *sentinel) must hold
    std::string active = "1.2.3";
    std::string expected = kPublisher;
    std::string pinned = kKeyID;
  };
  const std::string platform = "Host release targets an unsupported platform";
  const std::string linuxScheme = "Linux update requires the pinned manifest signing scheme and key";
  const std::string metadata = "release signature metadata must use credential-free HTTPS";
  const std::string scheme = "Host release signature scheme is unsupported";
  const std::string malformed = "malformed Host release notice";
  const std::string publisher = "Host release notice names an unexpected publisher";
  const std::string digest = "Host release notice has malformed SHA-256";
  const std::string packageURL = "Host release package URL must use HTTPS";
  auto with = [](Notice (*base)(), std::function<void(Notice&)> change) {
    return [base, change] {
      Notice n = base();
      change(n);
      return n;
    };
  };

  const Case cases[] = {
      // Platform and signature scheme.
      {"empty platform and scheme: win-x64 with Authenticode", windowsNotice, ""},
      {"win-x64 with authenticode", with(windowsNotice, [](Notice& n) {
         n.Platform = "win-x64";
         n.SignatureScheme = "authenticode";
       }), ""},
      {"win-x64 ignores the Linux fields", with(windowsNotice, [](Notice& n) {
         n.SignatureKeyID = "other";
         n.ManifestURL = "http://user@bridge.example/m?x";
         n.SignatureURL = "not a url";
       }), ""},
      {"unknown platform", with(windowsNotice, [](Notice& n) { n.Platform = "mac-arm64"; }), platform,
       &ErrUnsupportedPlatform},
      {"platform compared exactly", with(windowsNotice, [](Notice& n) { n.Platform = "Win-x64"; }), platform},
      {"win-x64 with the manifest scheme",
       with(windowsNotice, [](Notice& n) { n.SignatureScheme = "ecdsa-p256-sha256"; }), scheme,
       &ErrUnsupportedScheme},
      {"win-x64 with a capital A", with(windowsNotice, [](Notice& n) { n.SignatureScheme = "Authenticode"; }),
       scheme},
      {"linux-x64 with the pinned key", linuxNotice, ""},
      {"linux-x64 without a pinned key id", linuxNotice, linuxScheme, &ErrLinuxSchemeRequired, "1.2.3", kPublisher,
       ""},
      {"linux-x64 without a key id, none pinned", with(linuxNotice, [](Notice& n) { n.SignatureKeyID = ""; }),
       linuxScheme, nullptr, "1.2.3", kPublisher, ""},
      {"linux-x64 with another key id", with(linuxNotice, [](Notice& n) { n.SignatureKeyID = "release-key-2"; }),
       linuxScheme},
      {"linux-x64 with Authenticode", with(linuxNotice, [](Notice& n) { n.SignatureScheme = "authenticode"; }),
       linuxScheme},
      {"linux-x64 with no scheme", with(linuxNotice, [](Notice& n) { n.SignatureScheme = ""; }), linuxScheme},
      {"manifest URL over http", with(linuxNotice, [](Notice& n) { n.ManifestURL = "http://bridge.example/m"; }),
       metadata, &ErrMetadataNotHTTPS},
      {"manifest URL missing", with(linuxNotice, [](Notice& n) { n.ManifestURL = ""; }), metadata},
      {"signature URL with user information",
       with(linuxNotice, [](Notice& n) { n.SignatureURL = "https://u:p@bridge.example/s"; }), metadata},
      {"signature URL with a query", with(linuxNotice, [](Notice& n) { n.SignatureURL = "https://bridge.example/s?t=1"; }),
       metadata},

      // Required fields and the digest's length.
      {"no release id", with(windowsNotice, [](Notice& n) { n.ReleaseID = ""; }), malformed, &ErrMalformedNotice},
      {"no version", with(windowsNotice, [](Notice& n) { n.Version = ""; }), malformed},
      {"no package URL", with(windowsNotice, [](Notice& n) { n.PackageURL = ""; }), malformed},
      {"no publisher", with(windowsNotice, [](Notice& n) { n.Publisher = ""; }), malformed},
      {"63-character digest", with(windowsNotice, [](Notice& n) { n.SHA256.pop_back(); }), malformed},
      {"65-character digest", with(windowsNotice, [](Notice& n) { n.SHA256 += "0"; }), malformed},

      // Publisher.
      {"publisher differs in letter case",
       with(windowsNotice, [](Notice& n) { n.Publisher = "CN=VEXIL Test Signing, O=Vexil, C=DE"; }), publisher,
       &ErrUnexpectedPublisher},
      {"publisher with a trailing space", with(windowsNotice, [](Notice& n) { n.Publisher += " "; }), publisher},
      {"no expected publisher in this build", windowsNotice, publisher, nullptr, "1.2.3", ""},

      // Digest form.
      {"digest with a g", with(windowsNotice, [](Notice& n) { n.SHA256[10] = 'g'; }), digest, &ErrMalformedDigest},
      {"upper-case digest", with(windowsNotice, [](Notice& n) {
         for (char& c : n.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }), ""},

      // Versions.
      {"same version", with(windowsNotice, [](Notice& n) { n.Version = "1.2.3"; }),
       "Host release 1.2.3 is not newer than active version 1.2.3", &ErrNotNewer},
      {"older version", with(windowsNotice, [](Notice& n) { n.Version = "1.2.2"; }),
       "Host release 1.2.2 is not newer than active version 1.2.3", &ErrNotNewer},
      {"the same version with a v, texts as given", with(windowsNotice, [](Notice& n) { n.Version = "v1.2.3"; }),
       "Host release v1.2.3 is not newer than active version 1.2.3", &ErrNotNewer},
      {"1.10.0 is newer than 1.9.9", with(windowsNotice, [](Notice& n) { n.Version = "1.10.0"; }), "", nullptr,
       "1.9.9"},
      {"v2.0.0 is newer than 1.99.99", with(windowsNotice, [](Notice& n) { n.Version = "v2.0.0"; }), "", nullptr,
       "1.99.99"},
      {"two components", with(windowsNotice, [](Notice& n) { n.Version = "1.2"; }),
       R"(Host version "1.2" is not major.minor.patch)"},
      {"pre-release with a v", with(windowsNotice, [](Notice& n) { n.Version = "v1.2.3-beta"; }),
       R"(Host version "1.2.3-beta" is not a release version)"},
      {"component not a number", with(windowsNotice, [](Notice& n) { n.Version = "1.x.3"; }),
       R"(Host version "1.x.3" is malformed)"},
      {"malformed active version stops the update", windowsNotice, R"(Host version "1.2" is not major.minor.patch)",
       nullptr, "1.2"},

      // Package URL.
      {"package URL over http",
       with(windowsNotice, [](Notice& n) { n.PackageURL = "http://bridge.example/r/vexil-host.exe"; }), packageURL,
       &ErrPackageNotHTTPS},
      {"package URL with user information",
       with(windowsNotice, [](Notice& n) { n.PackageURL = "https://user@bridge.example/r/vexil-host.exe"; }),
       packageURL},
      {"package URL with empty user information",
       with(windowsNotice, [](Notice& n) { n.PackageURL = "https://@bridge.example/r/vexil-host.exe"; }), packageURL},
      {"package URL with a query",
       with(windowsNotice, [](Notice& n) { n.PackageURL = "https://bridge.example/r/vexil-host.exe?token=1"; }),
       packageURL},
      {"package URL with a fragment",
       with(windowsNotice, [](Notice& n) { n.PackageURL = "https://bridge.example/r/vexil-host.exe#top"; }),
       packageURL},
      {"package URL without a host", with(windowsNotice, [](Notice& n) { n.PackageURL = "https://:443/r"; }),
       packageURL},
      {"package URL that does not parse", with(windowsNotice, [](Notice& n) { n.PackageURL = "https://bri dge/r"; }),
       packageURL},
      {"upper-case scheme passes",
       with(windowsNotice, [](Notice& n) { n.PackageURL = "HTTPS://bridge.example/r/vexil-host.exe"; }), ""},

      // The checks run in order: the first failure is reported.
      {"unsupported platform before everything else", with(windowsNotice, [](Notice& n) {
         n.Platform = "linux-arm64";
         n.SignatureScheme = "bogus";
         n.ReleaseID = "";
         n.PackageURL = "http://x/";
       }), platform},
      {"Linux scheme before the metadata URLs", with(linuxNotice, [](Notice& n) {
         n.SignatureKeyID = "other";
         n.ManifestURL = "http://x/";
       }), linuxScheme},
      {"metadata URLs before required fields", with(linuxNotice, [](Notice& n) {
         n.SignatureURL = "http://x/";
         n.ReleaseID = "";
       }), metadata},
      {"scheme before required fields", with(windowsNotice, [](Notice& n) {
         n.SignatureScheme = "ecdsa-p256-sha256";
         n.Publisher = "";
       }), scheme},
      {"required fields before the publisher", with(windowsNotice, [](Notice& n) {
         n.ReleaseID = "";
         n.Publisher = "CN=Someone Else";
       }), malformed},
      {"publisher before the digest's form", with(windowsNotice, [](Notice& n) {
         n.Publisher = "CN=Someone Else";
         n.SHA256[0] = 'g';
       }), publisher},
      {"digest's form before the version", with(windowsNotice, [](Notice& n) {
         n.SHA256[0] = 'g';
         n.Version = "1.0.0";
       }), digest},
      {"version before the package URL", with(windowsNotice, [](Notice& n) {
         n.Version = "1.0.0";
         n.PackageURL = "http://bridge.example/r";
       }), "Host release 1.0.0 is not newer than active version 1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = validateNotice(c.active, c.expected, c.notice(), c.pinned);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, *c.sentinel));
    }
  }
}

TEST(ValidateNotice, BuildKeyIdIsTheDefault) {
  // Without an explicit pinned key id the build's own applies; a build without one passes no
  // Linux notice.
  Notice n = linuxNotice();
  n.SignatureKeyID = std::string(build::kReleaseKeyID);
  Error err = validateNotice("1.2.3", kPublisher, n);
  if (build::kReleaseKeyID.empty()) {
    EXPECT_TRUE(Is(err, ErrLinuxSchemeRequired)) << err.Message();
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST(IdentityForNotice, CopiesTheReleaseAndDefaultsThePlatform) {
  struct Case {
    std::string platform, want;
  };
  const Case cases[] = {{"", "win-x64"}, {"win-x64", "win-x64"}, {"linux-x64", "linux-x64"}};
  for (const Case& c : cases) {
    Notice n = windowsNotice();
    n.Platform = c.platform;
    EXPECT_EQ(noticePlatform(n), c.want);
    const ReleaseIdentity id = IdentityForNotice(n);
    EXPECT_EQ(id.ReleaseID, "r-17");
    EXPECT_EQ(id.Version, "1.3.0");
    EXPECT_EQ(id.Platform, c.want);
    EXPECT_EQ(id.SHA256, kDigest);
  }
}

}  // namespace
}  // namespace vexil::hostupdate
