#include "enrollment/consume.hpp"

#include <cstring>
#include <string_view>

#include <boost/asio/ip/host_name.hpp>
#include <boost/url/url.hpp>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace vexil::enrollment {

namespace {

// Wipes a text when the consume that holds it ends.
struct TextWiper {
  std::string& text;
  ~TextWiper() { SecureWipe(text); }
};

// True when JSON writes text as it is: printable ASCII other than the quote, the backslash and
// the characters the encoder escapes for HTML.
bool encodesAsItself(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The request body with the code in it, leaving no copy of the code behind: the encoder grows its
// output by reallocation and hands each outgrown buffer back unwiped, so it encodes a stand-in of
// the code's length, and the code is written over the stand-in in the final buffer only. A code
// that JSON would escape (not an enrollment code the Bridge issues) is encoded as it is.
Result<std::string> encodeRequest(Request& body) {
  if (!encodesAsItself(body.EnrollmentCode)) return json::Encode(body);
  std::string code;
  code.swap(body.EnrollmentCode);
  body.EnrollmentCode.assign(code.size(), 'x');
  Result<std::string> encoded = json::Encode(body);
  body.EnrollmentCode.swap(code);
  SecureWipe(code);
  if (!encoded) return encoded;
  constexpr std::string_view kKey = "\"enrollment_code\":\"";
  const std::size_t at = encoded->find(kKey);
  if (at == std::string::npos || encoded->size() - at - kKey.size() < body.EnrollmentCode.size()) {
    SecureWipe(*encoded);
    return Error::New("enrollment code is missing from the request");
  }
  std::memcpy(encoded->data() + at + kKey.size(), body.EnrollmentCode.data(), body.EnrollmentCode.size());
  return encoded;
}

}  // namespace

Error ConsumeError(int status) {
  // The status rides along as a cause of its own so that ConsumeStatus can read it back.
  return Error::Wrap(Sprintf("consume enrollment: Bridge returned HTTP %d", status),
                     {ErrConsumeRefused, Error::New(std::to_string(status))});
}

std::optional<int> ConsumeStatus(const Error& err) {
  if (!err) return std::nullopt;
  const auto& causes = err.Causes();
  if (causes.size() == 2 && SameError(causes[0], ErrConsumeRefused)) {
    try {
      return std::stoi(causes[1].Message());
    } catch (...) {
      return std::nullopt;
    }
  }
  for (const Error& cause : causes) {
    if (auto status = ConsumeStatus(cause)) return status;
  }
  return std::nullopt;
}

Result<MachineDescription> describeMachine() {
  if (build::kPlatform == build::kPlatformWindows) {
    return MachineDescription{std::string(build::kPlatformWindows), "windows", "amd64", "windows-amd64"};
  }
  if (build::kPlatform == build::kPlatformLinux) {
    return MachineDescription{std::string(build::kPlatformLinux), "linux", "amd64", "linux-amd64"};
  }
  return Error::New("Vexil Host enrollment and Rescue are not implemented for this platform");
}

std::string machineName(const MachineDescription& d) {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  if (ec || TrimSpace(name).empty()) return d.FallbackName;
  return name;
}

Request buildRequest(const MachineDescription& d, std::string code, std::string hostVersion, std::string fingerprint) {
  Request r;
  r.TransportCapabilities = {std::string(persistent::kTransportRelay)};
  r.Platform = d.Platform;
  r.EnrollmentCode = std::move(code);
  r.HostVersion = std::move(hostVersion);
  r.OperatingSystem = d.OperatingSystem;
  r.Architecture = d.Architecture;
  r.MachineName = machineName(d);
  r.RescueSessionFingerprint = std::move(fingerprint);
  return r;
}

Result<std::string> consumeURL(std::string_view bridgeURL) {
  const Error invalid = Error::New("Bridge URL must be an absolute HTTPS URL");
  std::optional<boost::urls::url_view> parsed = ParseHTTPSURL(bridgeURL, HTTPSURLRule::kSchemeAndHost);
  if (!parsed) return invalid;
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_scheme("https");
  u.remove_fragment();
  u.set_encoded_path(path + std::string(kConsumePath));
  return std::string(u.buffer());
}

Result<persistent::Enrollment> enrollmentFromResponse(const Response& r, const MachineDescription& d,
                                                      std::string_view bridgeURL, std::string_view hostVersion,
                                                      Time now) {
  if (!r.Platform.empty() && r.Platform != d.Platform) {
    return Error::New("Bridge enrollment platform does not match this Host");
  }
  auto credential = encoding::DecodeBase64URL(r.DeviceCredential);
  if (!credential || credential->empty()) return Error::New("Bridge returned invalid device credential");
  auto issuer = encoding::DecodeBase64URL(r.GrantIssuerPublicKey);
  if (!issuer || issuer->size() != 32) {
    SecureWipe(*credential);
    return Error::New("Bridge returned invalid grant issuer key");
  }
  const std::string kind = r.Transport ? r.Transport->Kind : std::string(persistent::kTransportTailscale);
  Error refused;
  if (kind == persistent::kTransportTailscale) {
    refused = persistent::ErrLegacyTransport;
  } else if (kind != persistent::kTransportRelay) {
    refused = Error::New("Bridge returned unsupported transport");
  } else if (!r.TailnetAuthKey.empty()) {
    refused = Error::New("Bridge returned a legacy credential for relay enrollment");
  }
  if (refused) {
    SecureWipe(*credential);
    return refused;
  }

  std::string_view base = bridgeURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  persistent::Enrollment e;
  e.state.ActiveTransport = std::string(persistent::kTransportRelay);
  e.state.Version = persistent::kStateVersion;
  e.state.DeviceID = r.DeviceID;
  e.state.TenantID = r.TenantID;
  e.state.DisplayName = r.DisplayName;
  e.state.BridgeURL = std::string(base);
  e.state.GrantIssuerPublicKey = std::move(*issuer);
  e.state.HostVersion = std::string(hostVersion);
  e.state.RegisteredAt = now;
  e.secrets.DeviceCredential = std::move(*credential);
  return e;
}

Result<persistent::Enrollment> enrollmentFromAnswer(int status, bool truncated, std::string_view body,
                                                    const MachineDescription& d, std::string_view bridgeURL,
                                                    std::string_view hostVersion, Time now) {
  if (status != 201) return ConsumeError(status);
  if (truncated) {
    return Errorf("decode enrollment: %w", Errorf("response body is larger than %d bytes", kMaxResponseBody));
  }
  Response decoded;
  TextWiper wipeCredential{decoded.DeviceCredential};
  if (Error err = json::Decode(body, decoded)) return Errorf("decode enrollment: %w", err);
  return enrollmentFromResponse(decoded, d, bridgeURL, hostVersion, now);
}

boost::asio::awaitable<Result<persistent::Enrollment>> Client::ConsumeBound(Context ctx, std::string bridgeURL,
                                                                            std::string code, std::string hostVersion,
                                                                            std::string fingerprint) const {
  TextWiper wipeCode{code};
  auto machine = describeMachine();
  if (!machine) co_return machine.error();
  if (TrimSpace(code).empty()) co_return Error::New("enrollment code is required");
  auto url = consumeURL(bridgeURL);
  if (!url) co_return url.error();

  Request body = buildRequest(*machine, code, hostVersion, fingerprint);
  Result<std::string> encoded = encodeRequest(body);
  SecureWipe(body.EnrollmentCode);
  if (!encoded) co_return Errorf("encode enrollment request: %w", encoded.error());

  net::Request request;
  request.method = "POST";
  request.url = *url;
  request.body = std::move(*encoded);
  request.max_body = kMaxResponseBody;
  request.headers.Set("Content-Type", "application/json");

  net::HttpClient client =
      http_ ? *http_
            : net::HttpClient(net::HttpClientOptions{.timeout = kConsumeTimeout,
                                                     .redirects = net::RedirectPolicy::FollowHttps});
  Result<net::Response> response = co_await client.Do(ctx, std::move(request));
  if (!response) co_return Errorf("consume enrollment: %w", response.error());
  TextWiper wipeBody{response->body};
  auto e = enrollmentFromAnswer(response->status_code, response->truncated, response->body, *machine, bridgeURL,
                                hostVersion, Time::Now());
  if (!e) co_return e.error();
  e->secrets.HostKeySeed = Bytes(32);
  if (Error err = FillRandom(e->secrets.HostKeySeed)) {
    e->Wipe();
    co_return Errorf("generate SSH host identity: %w", err);
  }
  co_return std::move(*e);
}

}  // namespace vexil::enrollment
