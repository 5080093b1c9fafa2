#pragma once
// Bootstrap redemption: a Rescue executable carries a one-use bootstrap code in its own file
// name ("vexil-rescue-" + 22 base64url characters + ".exe"); one HTTPS request to the Bridge
// turns the code into a signed session capsule.
//
//   Result<std::string> code = bootstrap::ParseFileName(executable);
//   bootstrap::Config cfg{...};
//   bootstrap::Resolved r = co_await bootstrap::ResolveCapsule(ctx, cfg);
//   if (r.Err) ...                      // r.Token may be set when only decoding failed
//   r.Capsule.SessionCode ...
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "capsule/capsule.hpp"
#include "net/http.hpp"

// Asks the customer what to do with an earlier session of the same code (the recovery chooser),
// and handles requests on the SSH server's control subsystem (promotion). Both are defined by the
// packages that use them; the Rescue entry only passes them on.
namespace vexil::host {
class RecoveryPrompter;
}  // namespace vexil::host
namespace vexil::transport {
class ControlHandler;
}  // namespace vexil::transport

namespace vexil::bootstrap {

inline constexpr std::string_view kFileNamePrefix = "vexil-rescue-";
inline constexpr std::string_view kFileNameExtension = ".exe";
inline constexpr std::size_t kCodeLength = 22;
inline constexpr std::size_t kFileNameLength = 39;  // prefix + code + extension
inline constexpr std::string_view kRedeemPath = "/api/v1/rescue-bootstraps/redeem";
inline constexpr std::string_view kUserAgent = "Vexil-Rescue-Host";
inline constexpr std::size_t kMaxResponseBody = 16384;
inline constexpr auto kRedeemTimeout = std::chrono::seconds(15);

inline const Error ErrInvalidFileName = NewSentinel("executable name does not contain a valid Rescue bootstrap code");
inline const Error ErrInvalidBridgeURL = NewSentinel("embedded Rescue bootstrap URL must be an absolute HTTPS URL");
inline const Error ErrInvalidResponse = NewSentinel("redeem Rescue bootstrap: Bridge returned an invalid response");
inline const Error ErrNoCapsuleSource = NewSentinel("no capsule token and no executable path");
inline const Error ErrLegacyTransport = NewSentinel(
    "legacy Tailscale transport is retired in this build; use the migration-capable release to complete verified "
    "relay migration before upgrading");

// The bootstrap code in an executable's file name (the last path element, surrounding white space
// ignored). Prefix and extension match in any letter case; the code keeps its case.
Result<std::string> ParseFileName(std::string_view path);

// The redemption endpoint under a Bridge URL: an absolute https URL without user information,
// query or fragment; its path loses trailing "/" and gains the redemption path.
Result<std::string> redemptionURL(std::string_view bridgeURL);

// The capsule token in the Bridge's answer to a redemption: status 200 (else "redeem Rescue
// bootstrap: Bridge returned HTTP <status>"), a body that starts with a JSON object, of which only
// that first object is read, and a "capsule" that is not blank (else ErrInvalidResponse). The
// body is the caller's to wipe.
Result<std::string> tokenFromResponse(int status, std::string_view body);

// Redeems bootstrap codes at the Bridge.
class Client {
 public:
  Client() = default;
  // Uses this HTTP client as it is (its time-out and redirect policy included).
  explicit Client(net::HttpClient http) : http_(std::move(http)) {}

  // One POST of {"code","platform"}; the capsule token of a 200 answer, returned as received.
  // Without an HTTP client of its own a fresh one is used: 15 s overall, redirects never followed.
  boost::asio::awaitable<Result<std::string>> Redeem(Context ctx, std::string bridgeURL, std::string code) const;

 private:
  std::optional<net::HttpClient> http_;
};

using RedeemFunc = std::function<boost::asio::awaitable<Result<std::string>>(Context, std::string bridgeURL,
                                                                             std::string code)>;
using ControlHandlerFactory = std::function<std::shared_ptr<transport::ControlHandler>(const capsule::Capsule&)>;

// The configuration of one Rescue session, handed by value to the session owner.
struct Config {
  std::string BootstrapCode;   // redeemed instead of the code in the file name
  std::string CapsuleToken;    // used directly, skipping redemption
  std::string Executable;      // path of the running Rescue executable
  std::string RootDir;         // parent of the session directories; empty: the default
  std::string MutexNamespace;  // "Global\" or "Local\"; empty: "Local\"
  bool SelfDelete = false;
  std::shared_ptr<host::RecoveryPrompter> Recovery;
  capsule::IssuerKey IssuerKey;
  std::string BridgeURL;
  RedeemFunc Redeem;                   // empty: Client{}.Redeem
  ControlHandlerFactory ControlHandler;  // empty: no control subsystem

  Config() = default;
  Config(const Config&) = default;
  Config(Config&&) noexcept = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) noexcept = default;
  ~Config();
};

// The outcome of ResolveCapsule. Token is set when a token was obtained, also when it then
// failed to decode; Capsule only on success. The token is wiped when the record ends.
struct Resolved {
  std::string Token;
  capsule::Capsule Capsule;
  Error Err;

  Resolved() = default;
  Resolved(const Resolved&) = default;
  Resolved(Resolved&&) noexcept = default;
  Resolved& operator=(const Resolved&) = default;
  Resolved& operator=(Resolved&&) noexcept = default;
  ~Resolved();
};

// The session's capsule: the configured token, else the redemption of the configured code or of
// the code in the executable's name; decoded with the issuer key. Legacy capsules fail with
// ErrLegacyTransport.
boost::asio::awaitable<Resolved> ResolveCapsule(Context ctx, Config config);

}  // namespace vexil::bootstrap
