#pragma once
// Fetching and fingerprinting a release: a size-limited HTTPS download and a file digest.
//
//   hostupdate::HTTPDownloader d;                        // 300 s time-out, 250 MiB limit
//   Error e = co_await d.Download(ctx, notice.PackageURL, dir + "/vexil-host.exe");
//   Result<std::string> hex = hostupdate::fileSHA256(path);   // 64 lower-case hex digits
//
// Download: the URL must be credential-free HTTPS; redirects are followed only to https targets
// without user information, at most 9 (the tenth is refused); only status 200 is accepted; the
// destination is created exclusively with mode 0600; at most limit + 1 bytes are written, where
// the limit follows the destination's base name: "release-manifest.json" and
// "release-manifest.sig" 16,384 bytes, anything else MaxBytes (250 MiB when not positive). A
// partly written file stays; the caller removes its download directory. Nothing is retried here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace vexil::hostupdate {

inline constexpr std::int64_t kDefaultPackageLimit = 262'144'000;
inline constexpr std::int64_t kMetadataLimit = 16'384;
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr int kMaxReleaseRedirects = 9;
inline constexpr std::string_view kManifestFile = "release-manifest.json";
inline constexpr std::string_view kSignatureFile = "release-manifest.sig";

inline const Error ErrDownloadNotHTTPS = NewSentinel("release package URL must use HTTPS");
inline const Error ErrRedirectNotHTTPS = NewSentinel("release redirect must use credential-free HTTPS");
inline const Error ErrTooManyRedirects = NewSentinel("too many release redirects");
// "release server returned <status line>" and "release package exceeds <limit> bytes" wrap these.
inline const Error ErrReleaseStatus = NewSentinel("release server returned an unexpected status");
inline const Error ErrPackageTooLarge = NewSentinel("release package exceeds its limit");

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Writes the body of a successful GET of `url` to a new file at `destination`.
  virtual boost::asio::awaitable<Error> Download(Context ctx, std::string url, std::string destination) = 0;
};

class HTTPDownloader final : public Downloader {
 public:
  // Absent: a client with the platform's default TLS settings and a 300 s overall time-out. The
  // client given is copied; its redirect check runs after the release rules.
  std::optional<net::HttpClient> Client;
  std::int64_t MaxBytes = 0;  // not positive: kDefaultPackageLimit

  boost::asio::awaitable<Error> Download(Context ctx, std::string url, std::string destination) override;
};

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits. Blocks while it reads.
Result<std::string> fileSHA256(const std::string& path);

// The release store's default signature-copy hook: does nothing.
Error CopySignatureFiles(const std::string& source, const std::string& destination);

}  // namespace vexil::hostupdate
