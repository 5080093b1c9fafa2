#include "hostupdate/notice.hpp"

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "hostupdate/version.hpp"

namespace vexil::hostupdate {

namespace {

constexpr std::string_view kLinuxPlatform = "linux-x64";
constexpr std::size_t kDigestLength = 64;

}  // namespace

std::string_view noticePlatform(const Notice& notice) {
  return notice.Platform.empty() ? kDefaultPlatform : std::string_view(notice.Platform);
}

bool isCredentialFreeHTTPS(std::string_view url) {
  return ParseHTTPSURL(url, HTTPSURLRule::kCredentialFree).has_value();
}

Error validateNotice(std::string_view activeVersion, std::string_view expectedPublisher, const Notice& notice,
                     std::string_view pinnedKeyID) {
  const std::string_view platform = noticePlatform(notice);
  if (platform != kDefaultPlatform && platform != kLinuxPlatform) return ErrUnsupportedPlatform;

  if (platform == kLinuxPlatform) {
    if (notice.SignatureScheme != kSchemeManifest || notice.SignatureKeyID.empty() ||
        notice.SignatureKeyID != pinnedKeyID) {
      return ErrLinuxSchemeRequired;
    }
    if (!isCredentialFreeHTTPS(notice.ManifestURL) || !isCredentialFreeHTTPS(notice.SignatureURL)) {
      return ErrMetadataNotHTTPS;
    }
  } else if (!notice.SignatureScheme.empty() && notice.SignatureScheme != kSchemeAuthenticode) {
    // The key id and the manifest URLs belong to the Linux path and are not looked at here.
    return ErrUnsupportedScheme;
  }

  if (notice.ReleaseID.empty() || notice.Version.empty() || notice.PackageURL.empty() ||
      notice.SHA256.size() != kDigestLength || notice.Publisher.empty()) {
    return ErrMalformedNotice;
  }
  // Exact and case-sensitive; a build without an expected publisher accepts nobody.
  if (expectedPublisher.empty() || notice.Publisher != expectedPublisher) return ErrUnexpectedPublisher;
  if (!encoding::DecodeHex(notice.SHA256)) return ErrMalformedDigest;

  Result<int> order = compareVersions(notice.Version, activeVersion);
  if (!order) return order.error();
  if (*order <= 0) {
    return Error::Wrap(Sprintf("Host release %s is not newer than active version %s", notice.Version, activeVersion),
                       {ErrNotNewer});
  }

  if (!isCredentialFreeHTTPS(notice.PackageURL)) return ErrPackageNotHTTPS;
  return {};
}

ReleaseIdentity IdentityForNotice(const Notice& notice) {
  return ReleaseIdentity{
      .ReleaseID = notice.ReleaseID,
      .Version = notice.Version,
      .Platform = std::string(noticePlatform(notice)),
      .SHA256 = notice.SHA256,
  };
}

}  // namespace vexil::hostupdate
