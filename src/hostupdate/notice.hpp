#pragma once
// An update notice from the Bridge and the policy it must pass before anything is downloaded.
//
//   hostupdate::Notice n{.ReleaseID = "r-17", .Version = "0.17.0", .PackageURL = "https://...",
//                        .SHA256 = hex, .Publisher = subject, .Platform = "linux-x64", ...};
//   if (Error e = hostupdate::validateNotice("0.16.3", build::kExpectedPublisher, n)) ...;
//   hostupdate::ReleaseIdentity id = hostupdate::IdentityForNotice(n);
//
// validateNotice checks, in this order, and stops at the first failure: the platform ("win-x64"
// when empty), the signature scheme (Linux: "ecdsa-p256-sha256" with the pinned key id and
// credential-free HTTPS manifest and signature URLs; Windows: empty or "authenticode"), the
// required fields, the publisher, the digest's form, a strictly newer version, and a
// credential-free HTTPS package URL. Each failure is one of the errors below (version errors come
// from compareVersions).
#include <string>
#include <string_view>

#include "base/build_settings.hpp"
#include "base/error.hpp"
#include "hostupdate/release_store.hpp"

namespace vexil::hostupdate {

inline constexpr std::string_view kSchemeAuthenticode = "authenticode";
inline constexpr std::string_view kSchemeManifest = "ecdsa-p256-sha256";

inline const Error ErrUnsupportedPlatform = NewSentinel("Host release targets an unsupported platform");
inline const Error ErrLinuxSchemeRequired =
    NewSentinel("Linux update requires the pinned manifest signing scheme and key");
inline const Error ErrMetadataNotHTTPS = NewSentinel("release signature metadata must use credential-free HTTPS");
inline const Error ErrUnsupportedScheme = NewSentinel("Host release signature scheme is unsupported");
inline const Error ErrMalformedNotice = NewSentinel("malformed Host release notice");
inline const Error ErrUnexpectedPublisher = NewSentinel("Host release notice names an unexpected publisher");
inline const Error ErrMalformedDigest = NewSentinel("Host release notice has malformed SHA-256");
// The refusal itself reads "Host release <notice version> is not newer than active version
// <active version>" and wraps this.
inline const Error ErrNotNewer = NewSentinel("Host release is not newer than the active version");
inline const Error ErrPackageNotHTTPS = NewSentinel("Host release package URL must use HTTPS");

// The notice as the device channel carries it; all text.
struct Notice {
  std::string ReleaseID;
  std::string Version;
  std::string PackageURL;
  std::string SHA256;  // 64 hexadecimal characters, either case
  std::string Publisher;
  std::string Platform;  // "win-x64" or "linux-x64"; empty means "win-x64"
  std::string SignatureScheme;  // empty, "authenticode" or "ecdsa-p256-sha256"
  std::string SignatureKeyID;
  std::string ManifestURL;
  std::string SignatureURL;
};

// The notice's platform, "win-x64" when it names none.
std::string_view noticePlatform(const Notice& notice);

// `pinnedKeyID` is the build's release key identifier (tests pass their own).
Error validateNotice(std::string_view activeVersion, std::string_view expectedPublisher, const Notice& notice,
                     std::string_view pinnedKeyID = build::kReleaseKeyID);

// Release id, version, platform ("win-x64" when empty) and digest of the notice.
ReleaseIdentity IdentityForNotice(const Notice& notice);

// The URL parses, its scheme (lower-cased by the parser) is "https", its host is non-empty, and it
// has no user information at all (not even an empty one), no query and no fragment.
bool isCredentialFreeHTTPS(std::string_view url);

}  // namespace vexil::hostupdate
