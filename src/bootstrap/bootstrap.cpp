#include "bootstrap/bootstrap.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/url.hpp>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vexil::bootstrap {

namespace {

struct RedeemRequest {
  std::string code;
  std::string platform;
  ~RedeemRequest() { SecureWipe(code); }
};

struct RedeemResponse {
  std::string capsule;
  ~RedeemResponse() { SecureWipe(capsule); }
};

}  // namespace
}  // namespace vexil::bootstrap

template <>
inline constexpr auto vexil::json::kFields<vexil::bootstrap::RedeemRequest> =
    vexil::json::Fields(vexil::json::Field("code", &vexil::bootstrap::RedeemRequest::code),
                        vexil::json::Field("platform", &vexil::bootstrap::RedeemRequest::platform));
template <>
inline constexpr auto vexil::json::kFields<vexil::bootstrap::RedeemResponse> =
    vexil::json::Fields(vexil::json::Field("capsule", &vexil::bootstrap::RedeemResponse::capsule));

namespace vexil::bootstrap {

namespace {

bool isSeparator(char c) { return c == '/' || (build::kWindowsTarget && c == '\\'); }

// The last element of a path, as Go's filepath.Base: trailing separators are dropped first.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  if (build::kWindowsTarget && path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);  // drive letter
  }
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  return path.substr(i);
}

bool isCodeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The end of the JSON object at the start of text (after white space), or npos when text does not
// start with an object that is complete within it. Strings are skipped with their escapes; the
// object's syntax is checked later by the decoder.
std::size_t firstObjectEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != '{') return std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Config::~Config() {
  SecureWipe(BootstrapCode);
  SecureWipe(CapsuleToken);
}

Resolved::~Resolved() { SecureWipe(Token); }

Result<std::string> ParseFileName(std::string_view path) {
  const std::string_view name = baseName(TrimSpace(path));
  const std::string lower = LowerASCII(name);
  if (!lower.ends_with(kFileNameExtension) || !lower.starts_with(kFileNamePrefix) || name.size() != kFileNameLength) {
    return ErrInvalidFileName;
  }
  const std::string_view code = name.substr(kFileNamePrefix.size(), kCodeLength);
  if (!std::all_of(code.begin(), code.end(), isCodeChar)) return ErrInvalidFileName;
  return std::string(code);
}

Result<std::string> redemptionURL(std::string_view bridgeURL) {
  std::optional<boost::urls::url_view> parsed = ParseHTTPSURL(TrimSpace(bridgeURL), HTTPSURLRule::kCredentialFree);
  if (!parsed) return ErrInvalidBridgeURL;
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_scheme("https");
  u.remove_query();
  u.remove_fragment();
  u.set_encoded_path(path + std::string(kRedeemPath));
  return std::string(u.buffer());
}

Result<std::string> tokenFromResponse(int status, std::string_view body) {
  if (status != 200) return Errorf("redeem Rescue bootstrap: Bridge returned HTTP %d", status);
  // Only the first JSON value within the first kMaxResponseBody bytes is read.
  const std::size_t end = firstObjectEnd(body);
  if (end == std::string_view::npos) return ErrInvalidResponse;
  RedeemResponse decoded;
  Error err = json::Decode(body.substr(0, end), decoded);
  if (err || TrimSpace(decoded.capsule).empty()) return ErrInvalidResponse;
  return std::string(decoded.capsule);
}

boost::asio::awaitable<Result<std::string>> Client::Redeem(Context ctx, std::string bridgeURL,
                                                           std::string code) const {
  std::string fileName = std::string(kFileNamePrefix) + code + std::string(kFileNameExtension);
  Result<std::string> checked = ParseFileName(fileName);
  SecureWipe(fileName);
  if (!checked) co_return checked.error();
  SecureWipe(*checked);

  Result<std::string> url = redemptionURL(bridgeURL);
  if (!url) co_return url.error();

  RedeemRequest body{code, std::string(build::kPlatform)};
  SecureWipe(code);
  Result<std::string> encoded = json::Encode(body);
  if (!encoded) co_return Errorf("encode Rescue bootstrap request");

  net::Request request;
  request.method = "POST";
  request.url = *url;
  request.body = std::move(*encoded);
  request.max_body = kMaxResponseBody;
  // A body cut off while it is read is judged by what arrived: the status decides the error,
  // and a 200 answer is a capsule only when its JSON value arrived whole.
  request.body_error_in_response = true;
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("User-Agent", kUserAgent);

  net::HttpClient client = http_ ? *http_ : net::HttpClient(net::HttpClientOptions{.timeout = kRedeemTimeout});
  if (!http_) client.Options().redirects = net::RedirectPolicy::Never;

  Result<net::Response> response = co_await client.Do(ctx, std::move(request));
  if (!response) co_return Errorf("redeem Rescue bootstrap: %w", response.error());
  Result<std::string> token = tokenFromResponse(response->status_code, response->body);
  SecureWipe(response->body);
  co_return token;
}

boost::asio::awaitable<Resolved> ResolveCapsule(Context ctx, Config config) {
  Resolved out;
  if (std::string_view given = TrimSpace(config.CapsuleToken); !given.empty()) {
    out.Token = std::string(given);
  } else {
    if (config.Executable.empty()) {
      out.Err = ErrNoCapsuleSource;
      co_return out;
    }
    std::string code = config.BootstrapCode;
    if (code.empty()) {
      Result<std::string> parsed = ParseFileName(config.Executable);
      if (!parsed) {
        out.Err = parsed.error();
        co_return out;
      }
      code = std::move(*parsed);
    }
    RedeemFunc redeem = config.Redeem;
    Client fallback;
    if (!redeem) {
      redeem = [&fallback](Context c, std::string url, std::string k) { return fallback.Redeem(c, url, k); };
    }
    Result<std::string> token = co_await redeem(ctx, config.BridgeURL, code);
    SecureWipe(code);
    if (!token) {
      out.Err = token.error();
      co_return out;
    }
    out.Token = std::move(*token);
  }

  Result<capsule::Capsule> decoded = capsule::Decode(out.Token, config.IssuerKey);
  if (!decoded) {
    out.Err = decoded.error();
    co_return out;
  }
  if (!decoded->Relay) {
    out.Err = ErrLegacyTransport;
    co_return out;
  }
  out.Capsule = std::move(*decoded);
  co_return out;
}

}  // namespace vexil::bootstrap
