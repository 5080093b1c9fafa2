#pragma once
// Test support: the development Bridge's enrollment admin records, written out here rather than
// taken from the Bridge so that tests check its answers independently, and the two calls tests
// make with them.
//
//   Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge, "t-test");
//   Result<testing::EnrollmentOverview> seen = testing::GetEnrollmentOverview(bridge);
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "support/devbridge.hpp"

namespace vexil::testing {

struct EnrollmentCode {
  std::string code;
  std::string tenant_id;
};
// One consume request as the Bridge received it.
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
struct EnrolledDevice {
  std::string device_id;
  std::string tenant_id;
  std::string device_credential;
};
struct EnrollmentOverview {
  std::vector<ConsumeRecord> consumes;
  std::vector<EnrolledDevice> devices;
  std::string grant_issuer_public_key;
};

}  // namespace vexil::testing

namespace vexil::json {
template <>
inline constexpr auto kFields<testing::EnrollmentCode> =
    Fields(Field("code", &testing::EnrollmentCode::code), Field("tenant_id", &testing::EnrollmentCode::tenant_id));
template <>
inline constexpr auto kFields<testing::ConsumeRecord> = [] {
  using R = testing::ConsumeRecord;
  return Fields(Field("platform", &R::platform), Field("operating_system", &R::operating_system),
                Field("architecture", &R::architecture), Field("machine_name", &R::machine_name),
                Field("host_version", &R::host_version),
                Field("rescue_session_fingerprint", &R::rescue_session_fingerprint),
                Field("transport_capabilities", &R::transport_capabilities),
                Field("content_type", &R::content_type), Field("status", &R::status));
}();
template <>
inline constexpr auto kFields<testing::EnrolledDevice> =
    Fields(Field("device_id", &testing::EnrolledDevice::device_id),
           Field("tenant_id", &testing::EnrolledDevice::tenant_id),
           Field("device_credential", &testing::EnrolledDevice::device_credential));
template <>
inline constexpr auto kFields<testing::EnrollmentOverview> =
    Fields(Field("consumes", &testing::EnrollmentOverview::consumes),
           Field("devices", &testing::EnrollmentOverview::devices),
           Field("grant_issuer_public_key", &testing::EnrollmentOverview::grant_issuer_public_key));
}  // namespace vexil::json

namespace vexil::testing {

// A fresh one-use enrollment code for `tenant`.
inline Result<EnrollmentCode> NewEnrollmentCode(DevBridge& bridge, const std::string& tenant) {
  auto r = bridge.Admin("POST", "/admin/v1/enrollment-codes", "{\"tenant_id\":\"" + tenant + "\"}");
  if (!r) return r.error();
  if (r->status != 201) return Errorf("create enrollment code: HTTP %d: %s", r->status, r->body);
  EnrollmentCode code;
  if (Error e = json::Decode(r->body, code)) return e;
  return code;
}

// The consume requests the Bridge has seen and the devices it enrolled.
inline Result<EnrollmentOverview> GetEnrollmentOverview(DevBridge& bridge) {
  auto r = bridge.Admin("GET", "/admin/v1/enrollments");
  if (!r) return r.error();
  if (r->status != 200) return Errorf("enrollment overview: HTTP %d: %s", r->status, r->body);
  EnrollmentOverview overview;
  if (Error e = json::Decode(r->body, overview)) return e;
  return overview;
}

}  // namespace vexil::testing
