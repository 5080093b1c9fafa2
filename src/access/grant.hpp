#pragma once
// Technician grants: short-lived statements, signed by the Bridge with its grant-issuer Ed25519
// key, that admit one technician key as the SSH user "vexil" on this device. The Manager keeps
// the one active grant, remembers revoked leases and grants for a while, and answers the SSH
// server's authorization questions.
//
//   auto m = access::Manager::New(deviceID, issuerKey, onChange);
//   Result<access::Grant> g = (*m)->Apply(payloadBytes, signature, Time::Now());
//   Error err = (*m)->Authorize("vexil", offeredKey, Time::Now());   // no error admits
//
// The signature covers the raw text of the message's "payload" member exactly as received;
// DecodeSignedGrant keeps those bytes and nothing here ever re-encodes them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "ssh/public_key.hpp"
#include "transport/options.hpp"

namespace vexil::access {

// Policy.
inline constexpr std::chrono::minutes kMaxGrantLifetime{20};  // ExpiresAt - IssuedAt, inclusive
inline constexpr std::chrono::minutes kMaxIssuedAtSkew{2};    // IssuedAt ahead of our clock
inline constexpr std::chrono::minutes kRevocationMemory{25};  // from the revocation
inline constexpr std::string_view kVirtualUser = "vexil";
inline constexpr std::size_t kIssuerKeySize = 32;

inline const Error ErrInvalidGrant = NewSentinel("invalid signed technician grant");
inline const Error ErrGrantWrongDevice = NewSentinel("grant belongs to another device");
inline const Error ErrGrantExpired = NewSentinel("technician grant has expired");
inline const Error ErrNoActiveGrant = NewSentinel("device has no active technician grant");
inline const Error ErrUserNotAllowed = NewSentinel("ssh user is not allowed");
inline const Error ErrKeyNotAuthorized = NewSentinel("public key is not authorized");

// The signed payload.
struct Grant {
  std::int64_t Version = 0;
  std::string GrantID;
  std::string LeaseID;
  std::string TenantID;
  std::string DeviceID;
  std::string TechnicianID;
  std::string SSHPublicKey;  // one authorized_keys line
  Time IssuedAt;
  Time NotBefore;
  Time ExpiresAt;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// The payload of an "access.authorize" message.
struct SignedGrant {
  json::RawValue Payload;  // the grant as it arrived, byte for byte
  std::string Signature;   // Ed25519 over Payload's text; base64 URL-safe alphabet, no padding
};

// Reads an "access.authorize" payload, keeping the grant's exact bytes.
Result<SignedGrant> DecodeSignedGrant(std::string_view message);

// The rules a decoded grant must meet for this device at `now` (signature aside).
Error validateGrant(std::string_view deviceID, Time now, const Grant& grant);

// Called after every change of the active grant, outside the manager's lock (so it may call
// back into the manager). Either side may be absent.
using ChangeCallback = std::function<void(const std::optional<Grant>& previous, const std::optional<Grant>& next)>;
using Clock = std::function<Time()>;

class Manager final : public transport::KeyAuthorizer {
 public:
  // Fails with "device id and virtual user are required" for an empty device id and with
  // "Bridge grant issuer key is invalid" unless the issuer key has 32 bytes. `clock` gives the
  // time of revocations.
  static Result<std::shared_ptr<Manager>> New(std::string deviceID, std::span<const std::uint8_t> issuerKey,
                                              ChangeCallback onChange = {}, Clock clock = Time::Now);

  // Verifies and activates a grant; a refused grant changes nothing.
  Result<Grant> Apply(std::span<const std::uint8_t> payload, std::string_view signature, Time now);
  Result<Grant> Apply(std::string_view payload, std::string_view signature, Time now) {
    return Apply(AsBytes(payload), signature, now);
  }

  // The key authorizer of the SSH server: no error admits `user` with `key` at `now`.
  Error Authorize(const std::string& user, const ssh::PublicKey& key, Time now) override;

  // Withdraws the active grant when it matches (an empty identifier matches anything) and
  // remembers the identifiers for 25 minutes. True when the active grant was removed.
  bool Revoke(std::string_view leaseID, std::string_view grantID);
  bool RevokeAll() { return Revoke({}, {}); }
  // Removes the active grant when it has expired at `now`. True when it did.
  bool ClearExpired(Time now);
  // A copy of the active grant.
  std::optional<Grant> Current() const;

 private:
  Manager(std::string deviceID, ssh::PublicKey issuer, ChangeCallback onChange, Clock clock);
  void pruneLocked(Time now);

  struct Active {
    Grant grant;
    Bytes keyWire;
  };

  mutable std::shared_mutex mu_;
  const std::string deviceID_;
  const std::string virtualUser_{kVirtualUser};
  const ssh::PublicKey issuer_;
  const ChangeCallback onChange_;
  const Clock clock_;
  std::optional<Active> active_;
  std::map<std::string, Time, std::less<>> revokedLeases_;
  std::map<std::string, Time, std::less<>> revokedGrants_;
};

}  // namespace vexil::access

template <>
inline constexpr auto vexil::json::kFields<vexil::access::Grant> = vexil::json::Fields(
    vexil::json::Field("version", &vexil::access::Grant::Version),
    vexil::json::Field("grant_id", &vexil::access::Grant::GrantID),
    vexil::json::Field("lease_id", &vexil::access::Grant::LeaseID),
    vexil::json::Field("tenant_id", &vexil::access::Grant::TenantID),
    vexil::json::Field("device_id", &vexil::access::Grant::DeviceID),
    vexil::json::Field("technician_id", &vexil::access::Grant::TechnicianID),
    vexil::json::Field("ssh_public_key", &vexil::access::Grant::SSHPublicKey),
    vexil::json::Field("issued_at", &vexil::access::Grant::IssuedAt),
    vexil::json::Field("not_before", &vexil::access::Grant::NotBefore),
    vexil::json::Field("expires_at", &vexil::access::Grant::ExpiresAt));

template <>
inline constexpr auto vexil::json::kFields<vexil::access::SignedGrant> = vexil::json::Fields(
    vexil::json::Field("payload", &vexil::access::SignedGrant::Payload),
    vexil::json::Field("signature", &vexil::access::SignedGrant::Signature));
