#pragma once
// Enrollment consume: a one-use enrollment code and a description of this machine go to the
// Bridge, which answers once with the device's identity and credentials. The result is an
// Enrollment ready for the state store; nothing is saved here.
//
//   enrollment::Client client;
//   Result<persistent::Enrollment> e =
//       co_await client.ConsumeBound(ctx, bridgeURL, code, std::string(build::kHostVersion), "");
//   if (!e) { if (auto status = enrollment::ConsumeStatus(e.error())) ... }
//
// The code is a secret: it is never part of an error text, and its copies here are wiped.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http.hpp"
#include "persistent/store.hpp"

namespace vexil::enrollment {

inline constexpr std::string_view kConsumePath = "/api/v1/device-enrollments/consume";
inline constexpr std::chrono::seconds kConsumeTimeout{30};
// The answer is a small JSON object; more than this is not an answer of ours.
inline constexpr std::size_t kMaxResponseBody = 64 * 1024;

// Marks a refused consume; ConsumeStatus gives its HTTP status.
inline const Error ErrConsumeRefused = NewSentinel("consume enrollment: Bridge refused the request");

// "consume enrollment: Bridge returned HTTP %d", recognisable with Is(err, ErrConsumeRefused).
Error ConsumeError(int status);
// The status of the ConsumeError within err, if there is one.
std::optional<int> ConsumeStatus(const Error& err);

struct TransportDescriptor {
  std::string Kind;
};

struct Request {
  std::vector<std::string> TransportCapabilities;
  std::string Platform;
  std::string EnrollmentCode;
  std::string HostVersion;
  std::string OperatingSystem;
  std::string Architecture;
  std::string MachineName;
  std::string RescueSessionFingerprint;
};

struct Response {
  std::optional<TransportDescriptor> Transport;  // absent: the retired transport
  std::string Platform;
  std::string DeviceID;
  std::string TenantID;
  std::string DeviceCredential;      // unpadded base64url
  std::string TailnetAuthKey;        // retired; must be empty
  std::string GrantIssuerPublicKey;  // unpadded base64url of 32 bytes
  std::string DisplayName;
};

// What this machine says about itself, for the build's platform.
struct MachineDescription {
  std::string Platform;         // "win-x64" / "linux-x64"
  std::string OperatingSystem;  // "windows" / "linux"
  std::string Architecture;     // "amd64"
  std::string FallbackName;     // "windows-amd64" / "linux-amd64"
};
// The description for the build's platform; fails with "Vexil Host enrollment and Rescue are
// not implemented for this platform" when the build's platform is not supported.
Result<MachineDescription> describeMachine();
// The computer's host name, or the fallback when it is unavailable or only white space.
std::string machineName(const MachineDescription& d);
// The request for a code.
Request buildRequest(const MachineDescription& d, std::string code, std::string hostVersion, std::string fingerprint);

// The endpoint under a Bridge URL: https and a host are required ("Bridge URL must be an
// absolute HTTPS URL"); the path loses trailing "/" and gains the consume path; a query stays,
// a fragment goes.
Result<std::string> consumeURL(std::string_view bridgeURL);

// The checks of a 201 answer and the record built from it (HostKeySeed left empty).
Result<persistent::Enrollment> enrollmentFromResponse(const Response& r, const MachineDescription& d,
                                                      std::string_view bridgeURL, std::string_view hostVersion,
                                                      Time now);

// The enrollment in the Bridge's answer to a consume: status 201 (else ConsumeError), a body that
// was not cut at kMaxResponseBody, decoded leniently ("decode enrollment: <cause>") and checked
// by enrollmentFromResponse. The body is the caller's to wipe; the decoded credential text is
// wiped here.
Result<persistent::Enrollment> enrollmentFromAnswer(int status, bool truncated, std::string_view body,
                                                    const MachineDescription& d, std::string_view bridgeURL,
                                                    std::string_view hostVersion, Time now);

class Client {
 public:
  Client() = default;
  // Uses this HTTP client as it is (its time-out and redirect policy included).
  explicit Client(net::HttpClient http) : http_(std::move(http)) {}

  // One consume. Without an HTTP client of its own a fresh one is used: 30 s overall, HTTPS
  // redirects followed (up to 10; the body, which carries the code, is re-sent on 307/308 and
  // never sent to a non-HTTPS address).
  boost::asio::awaitable<Result<persistent::Enrollment>> ConsumeBound(Context ctx, std::string bridgeURL,
                                                                      std::string code, std::string hostVersion,
                                                                      std::string fingerprint) const;

 private:
  std::optional<net::HttpClient> http_;
};

}  // namespace vexil::enrollment

template <>
inline constexpr auto vexil::json::kFields<vexil::enrollment::TransportDescriptor> =
    vexil::json::Fields(vexil::json::Field("kind", &vexil::enrollment::TransportDescriptor::Kind));

template <>
inline constexpr auto vexil::json::kFields<vexil::enrollment::Request> = [] {
  using R = vexil::enrollment::Request;
  using vexil::json::Field;
  using vexil::json::kOmitEmpty;
  return vexil::json::Fields(Field("transport_capabilities", &R::TransportCapabilities, kOmitEmpty),
                             Field("platform", &R::Platform), Field("enrollment_code", &R::EnrollmentCode),
                             Field("host_version", &R::HostVersion), Field("operating_system", &R::OperatingSystem),
                             Field("architecture", &R::Architecture), Field("machine_name", &R::MachineName),
                             Field("rescue_session_fingerprint", &R::RescueSessionFingerprint, kOmitEmpty));
}();

template <>
inline constexpr auto vexil::json::kFields<vexil::enrollment::Response> = [] {
  using R = vexil::enrollment::Response;
  using vexil::json::Field;
  return vexil::json::Fields(Field("transport", &R::Transport), Field("platform", &R::Platform),
                             Field("device_id", &R::DeviceID), Field("tenant_id", &R::TenantID),
                             Field("device_credential", &R::DeviceCredential),
                             Field("tailnet_auth_key", &R::TailnetAuthKey),
                             Field("grant_issuer_public_key", &R::GrantIssuerPublicKey),
                             Field("display_name", &R::DisplayName));
}();
