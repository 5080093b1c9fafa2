#pragma once
// The development Bridge's device enrollment: one-use enrollment codes created through the admin
// interface, the consume endpoint that turns a code into a fresh device identity, and the
// Bridge's grant-issuer Ed25519 key (kept in the state directory) whose public half enrolled
// devices receive and whose private half signs technician grants.
//
// Bridge:
//   POST /api/v1/device-enrollments/consume   {"enrollment_code","platform",...} -> 201 | 400 | 410
// Admin:
//   POST   /admin/v1/enrollment-codes   {"tenant_id","display_name","expires_in_seconds","code"} -> 201
//   POST   /admin/v1/enrollment-faults  {"count","status","location","platform","device_credential",
//                                        "grant_issuer_public_key","transport","tailnet_auth_key","body"}
//   DELETE /admin/v1/enrollment-faults
//   GET    /admin/v1/enrollments        the consume requests seen, the enrolled devices, the issuer key
//
// A device's credential can be replaced by a tenant transfer (StageTenantTransfer): the new
// credential is accepted next to the old one until the device has resumed its channel with it
// (CommitTenantTransfer), or refused when the transfer was staged to reject it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "ssh/private_key.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kConsumePath = "/api/v1/device-enrollments/consume";
inline constexpr std::string_view kGrantIssuerFile = "grant-issuer.key";
inline constexpr std::int64_t kDefaultEnrollmentCodeSeconds = 3600;

struct EnrollmentCode {
  std::string code;  // 64 lower-case hexadecimal digits
  std::string tenant_id;
  std::string display_name;  // empty: the machine name the device reports
  Time expires_at;
  bool used = false;
};

struct EnrolledDevice {
  std::string device_id;
  std::string tenant_id;
  std::string display_name;
  std::string device_credential;  // unpadded base64url, as the device received it
  std::string platform;
  std::string machine_name;
  std::string host_version;
  std::string rescue_session_fingerprint;
  Time enrolled_at;
};

// What a consume request said (the code itself is not kept) and what it was answered.
struct ConsumeRecord {
  std::string platform;
  std::string operating_system;
  std::string architecture;
  std::string machine_name;
  std::string host_version;
  std::string rescue_session_fingerprint;
  std::vector<std::string> transport_capabilities;
  std::string content_type;
  int status = 0;
};

// One injected consume answer. A status replaces the answer and leaves the code unspent (a 3xx
// carries `location`, default: the consume endpoint itself); otherwise the code is spent and the
// named members of the 201 answer are replaced ("transport": "absent" drops the object, any other
// text becomes its kind), or the whole body is.
struct ConsumeFault {
  int status = 0;
  std::string location;
  std::optional<std::string> platform;
  std::optional<std::string> device_credential;
  std::optional<std::string> grant_issuer_public_key;
  std::optional<std::string> transport;
  std::string tailnet_auth_key;
  std::string body;
};

// Whose a presented bearer credential is.
struct CredentialMatch {
  const EnrolledDevice* device = nullptr;  // nullptr: nobody's (or a rejected new credential)
  bool transferred = false;                // the new credential of a pending tenant transfer
};

// A tenant transfer that waits for the device to resume with its new credential.
struct PendingTransfer {
  std::string tenant_id;
  std::string credential;  // unpadded base64url of 32 random bytes; wiped when it ends
  bool reject = false;     // the new credential is refused with 401
};

class Enrollments {
 public:
  // Loads the grant-issuer key from stateDir, creating it on first start (owner-only file).
  static Result<std::unique_ptr<Enrollments>> Open(const std::string& stateDir, std::function<Time()> clock = Time::Now);
  ~Enrollments();
  Enrollments(const Enrollments&) = delete;
  Enrollments& operator=(const Enrollments&) = delete;

  // A new code; `code` empty: a random one. expiresIn may be negative (already expired).
  Result<EnrollmentCode> CreateCode(std::string tenantID, std::string displayName, std::int64_t expiresInSeconds,
                                    std::string code);
  HttpAnswer Consume(const HttpRequest& request);

  void PushFault(ConsumeFault fault, int count);
  void ClearFaults() { faults_.clear(); }

  const std::vector<ConsumeRecord>& Records() const { return records_; }
  const std::vector<EnrolledDevice>& Devices() const { return devices_; }
  const EnrolledDevice* Device(std::string_view device_id) const;

  // The device a bearer credential belongs to (compared in constant time): its enrolled
  // credential, or the new one of a pending tenant transfer unless that one is to be rejected.
  CredentialMatch Authenticate(std::string_view credential) const;
  // Mints a new credential for the device under tenant_id (replacing a transfer still pending)
  // and returns it; the enrolled one stays accepted.
  Result<std::string> StageTenantTransfer(std::string_view device_id, std::string tenant_id, bool reject);
  // The pending transfer's credential and tenant become the device's; the old credential is no
  // longer accepted. False when nothing is pending.
  bool CommitTenantTransfer(std::string_view device_id);
  const PendingTransfer* Pending(std::string_view device_id) const;
  const ssh::PrivateKey& GrantIssuer() const { return issuer_; }
  // The issuer's public key as devices receive it (unpadded base64url of 32 bytes).
  std::string GrantIssuerPublicKey() const;
  // A grant signature over the payload's exact bytes (unpadded base64url of 64 bytes).
  std::string SignGrant(std::string_view payload) const;

 private:
  Enrollments(ssh::PrivateKey issuer, std::function<Time()> clock) : issuer_(std::move(issuer)), clock_(std::move(clock)) {}

  ssh::PrivateKey issuer_;
  std::function<Time()> clock_;
  std::vector<EnrollmentCode> codes_;
  std::vector<EnrolledDevice> devices_;
  std::map<std::string, PendingTransfer, std::less<>> transfers_;  // by device id
  std::vector<ConsumeRecord> records_;
  std::deque<ConsumeFault> faults_;
};

void AddEnrollmentRoutes(Routes& bridge, Routes& admin, Enrollments& enrollments);

}  // namespace vexil::devbridge
