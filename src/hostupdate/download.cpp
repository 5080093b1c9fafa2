#include "hostupdate/download.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "hostupdate/notice.hpp"
#include "platform/file_hash.hpp"
#include "platform/file_io.hpp"

namespace vexil::hostupdate {

namespace asio = boost::asio;

namespace {

// A chain may hold the first request and nine redirects; the tenth redirect is refused.
constexpr int kMaxChainRequests = kMaxReleaseRedirects + 1;

// The body limit for a destination: the two manifest files have their own small one, whatever
// the URL they come from.
std::int64_t limitFor(const std::string& destination, std::int64_t maxBytes) {
  const std::string name = platform::BaseName(destination);
  if (name == kManifestFile || name == kSignatureFile) return kMetadataLimit;
  return maxBytes > 0 ? maxBytes : kDefaultPackageLimit;
}

// A redirect target keeps to https and carries no user information (not even an empty one); its
// query and fragment are not examined.
bool isReleaseRedirectTarget(const std::string& target) {
  auto url = ParseHTTPSURL(target, HTTPSURLRule::kSchemeAndHost);
  return url && !url->has_userinfo();
}

// The client's copy for one download: the release redirect rules first, then the check the
// client came with.
net::HttpClient releaseClient(const std::optional<net::HttpClient>& configured) {
  net::HttpClient client = configured ? *configured : net::HttpClient({.timeout = kDownloadTimeout});
  std::function<Error(const std::string&, int)> own = std::move(client.Options().check_redirect);
  client.Options().redirects = net::RedirectPolicy::FollowHttps;
  client.Options().check_redirect = [own = std::move(own)](const std::string& target, int requests) -> Error {
    if (!isReleaseRedirectTarget(target)) return ErrRedirectNotHTTPS;
    if (requests >= kMaxChainRequests) return ErrTooManyRedirects;
    if (own) return own(target, requests);
    return {};
  };
  return client;
}

}  // namespace

asio::awaitable<Error> HTTPDownloader::Download(Context ctx, std::string url, std::string destination) {
  if (!isCredentialFreeHTTPS(url)) co_return ErrDownloadNotHTTPS;
  const net::HttpClient client = releaseClient(Client);
  const std::int64_t limit = limitFor(destination, MaxBytes);

  // The file is created once the answer is known to be 200, and receives at most limit + 1
  // bytes: one more than allowed is enough to tell that the body is too long.
  std::optional<platform::File> file;
  std::uint64_t written = 0;
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.max_body = static_cast<std::size_t>(static_cast<std::uint64_t>(limit) + 1);
  request.on_header = [&](const net::Response& response) -> Error {
    if (response.status_code != 200) {
      return Error::Wrap(Sprintf("release server returned %s", response.Status()), {ErrReleaseStatus});
    }
    auto created = platform::File::CreateExclusive(destination, 0600);
    if (!created) return created.error();
    file.emplace(std::move(*created));
    return {};
  };
  request.body_sink = [&](std::span<const std::uint8_t> part) -> Error {
    if (Error err = file->WriteAll(part)) return err;
    written += part.size();
    return {};
  };

  Result<net::Response> response = co_await client.Do(ctx, std::move(request));
  const Error closeErr = file ? file->Close() : Error();
  if (!response) co_return response.error();
  if (closeErr) co_return closeErr;
  if (written > static_cast<std::uint64_t>(limit)) {
    co_return Error::Wrap(Sprintf("release package exceeds %d bytes", limit), {ErrPackageTooLarge});
  }
  co_return Error();
}

Result<std::string> fileSHA256(const std::string& path) {
  Result<Sha256Digest> digest = platform::FileSHA256(platform::CleanPath(path));
  if (!digest) return digest.error();
  return encoding::Hex(*digest);
}

Error CopySignatureFiles(const std::string&, const std::string&) { return {}; }

}  // namespace vexil::hostupdate
