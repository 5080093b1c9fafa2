#include "tools/devbridge/enrollment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace vexil::devbridge {

namespace {

struct ConsumeTransport {
  std::string kind;
};
struct ConsumeRequestBody {
  std::vector<std::string> transport_capabilities;
  std::string platform;
  std::string enrollment_code;
  std::string host_version;
  std::string operating_system;
  std::string architecture;
  std::string machine_name;
  std::string rescue_session_fingerprint;
};
struct CreateEnrollmentCode {
  std::string tenant_id;
  std::string display_name;
  std::optional<std::int64_t> expires_in_seconds;
  std::string code;
};
struct EnrollmentCodeView {
  std::string code;
  std::string tenant_id;
  std::string display_name;
  Time expires_at;
};
struct FaultBody {
  int count = 1;
  int status = 0;
  std::string location;
  std::optional<std::string> platform;
  std::optional<std::string> device_credential;
  std::optional<std::string> grant_issuer_public_key;
  std::optional<std::string> transport;
  std::string tailnet_auth_key;
  std::string body;
};
struct EnrollmentsView {
  std::vector<ConsumeRecord> consumes;
  std::vector<EnrolledDevice> devices;
  std::string grant_issuer_public_key;
};
struct Ok {
  bool ok = true;
};

}  // namespace
}  // namespace vexil::devbridge

namespace vexil::json {
using namespace vexil::devbridge;
template <>
inline constexpr auto kFields<ConsumeRequestBody> = Fields(
    Field("transport_capabilities", &ConsumeRequestBody::transport_capabilities),
    Field("platform", &ConsumeRequestBody::platform), Field("enrollment_code", &ConsumeRequestBody::enrollment_code),
    Field("host_version", &ConsumeRequestBody::host_version),
    Field("operating_system", &ConsumeRequestBody::operating_system),
    Field("architecture", &ConsumeRequestBody::architecture), Field("machine_name", &ConsumeRequestBody::machine_name),
    Field("rescue_session_fingerprint", &ConsumeRequestBody::rescue_session_fingerprint));
template <>
inline constexpr auto kFields<CreateEnrollmentCode> =
    Fields(Field("tenant_id", &CreateEnrollmentCode::tenant_id),
           Field("display_name", &CreateEnrollmentCode::display_name),
           Field("expires_in_seconds", &CreateEnrollmentCode::expires_in_seconds),
           Field("code", &CreateEnrollmentCode::code));
template <>
inline constexpr auto kFields<EnrollmentCodeView> =
    Fields(Field("code", &EnrollmentCodeView::code), Field("tenant_id", &EnrollmentCodeView::tenant_id),
           Field("display_name", &EnrollmentCodeView::display_name),
           Field("expires_at", &EnrollmentCodeView::expires_at));
template <>
inline constexpr auto kFields<FaultBody> = Fields(
    Field("count", &FaultBody::count), Field("status", &FaultBody::status), Field("location", &FaultBody::location),
    Field("platform", &FaultBody::platform), Field("device_credential", &FaultBody::device_credential),
    Field("grant_issuer_public_key", &FaultBody::grant_issuer_public_key),
    Field("transport", &FaultBody::transport), Field("tailnet_auth_key", &FaultBody::tailnet_auth_key),
    Field("body", &FaultBody::body));
template <>
inline constexpr auto kFields<ConsumeRecord> = Fields(
    Field("platform", &ConsumeRecord::platform), Field("operating_system", &ConsumeRecord::operating_system),
    Field("architecture", &ConsumeRecord::architecture), Field("machine_name", &ConsumeRecord::machine_name),
    Field("host_version", &ConsumeRecord::host_version),
    Field("rescue_session_fingerprint", &ConsumeRecord::rescue_session_fingerprint),
    Field("transport_capabilities", &ConsumeRecord::transport_capabilities),
    Field("content_type", &ConsumeRecord::content_type), Field("status", &ConsumeRecord::status));
template <>
inline constexpr auto kFields<EnrolledDevice> = Fields(
    Field("device_id", &EnrolledDevice::device_id), Field("tenant_id", &EnrolledDevice::tenant_id),
    Field("display_name", &EnrolledDevice::display_name),
    Field("device_credential", &EnrolledDevice::device_credential), Field("platform", &EnrolledDevice::platform),
    Field("machine_name", &EnrolledDevice::machine_name), Field("host_version", &EnrolledDevice::host_version),
    Field("rescue_session_fingerprint", &EnrolledDevice::rescue_session_fingerprint),
    Field("enrolled_at", &EnrolledDevice::enrolled_at));
template <>
inline constexpr auto kFields<EnrollmentsView> =
    Fields(Field("consumes", &EnrollmentsView::consumes), Field("devices", &EnrollmentsView::devices),
           Field("grant_issuer_public_key", &EnrollmentsView::grant_issuer_public_key));
template <>
inline constexpr auto kFields<Ok> = Fields(Field("ok", &Ok::ok));
}  // namespace vexil::json

namespace vexil::devbridge {

namespace {

constexpr std::size_t kMaxCodes = 10000;

bool isHexCode(std::string_view code) {
  return code.size() == 64 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string newID(std::string_view prefix) { return std::string(prefix) + encoding::Hex(RandomBytes(8)); }

Result<ssh::PrivateKey> loadOrCreateIssuer(const std::string& stateDir) {
  const std::string path = (std::filesystem::path(stateDir) / kGrantIssuerFile).string();
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto key = ssh::PrivateKey::Parse(text);
    SecureWipe(text);
    if (!key) return Errorf("grant issuer key %s: %w", path, key.error());
    return key;
  }
  auto key = ssh::PrivateKey::Generate();
  if (!key) return key.error();
  SecretString text = key->MarshalOpenSSH("vexil-devbridge grant issuer");
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create grant issuer key %s: %s", tmp, std::string(std::strerror(errno)));
  const bool written = ::write(fd, text.c_str(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("write grant issuer key %s", path);
  }
  return key;
}

}  // namespace

Result<std::unique_ptr<Enrollments>> Enrollments::Open(const std::string& stateDir, std::function<Time()> clock) {
  auto issuer = loadOrCreateIssuer(stateDir);
  if (!issuer) return issuer.error();
  return std::unique_ptr<Enrollments>(new Enrollments(std::move(*issuer), std::move(clock)));
}

std::string Enrollments::GrantIssuerPublicKey() const { return encoding::Base64URL(issuer_.Public().Raw()); }

std::string Enrollments::SignGrant(std::string_view payload) const {
  Bytes blob = issuer_.Sign(AsBytes(payload));
  // string "ssh-ed25519" + string signature: the bare signature is the last 64 bytes.
  return encoding::Base64URL(std::span<const std::uint8_t>(blob.data() + blob.size() - 64, 64));
}

Result<EnrollmentCode> Enrollments::CreateCode(std::string tenantID, std::string displayName,
                                               std::int64_t expiresInSeconds, std::string code) {
  if (codes_.size() >= kMaxCodes) return Error::New("too many enrollment codes");
  if (code.empty()) code = encoding::Hex(RandomBytes(32));
  if (!isHexCode(code)) return Error::New("an enrollment code is 64 hexadecimal digits");
  for (const auto& c : codes_) {
    if (c.code == code) return Error::New("enrollment code exists");
  }
  if (tenantID.empty()) tenantID = "tenant-dev";
  EnrollmentCode c{std::move(code), std::move(tenantID), std::move(displayName),
                   clock_().Add(std::chrono::seconds(expiresInSeconds)), false};
  codes_.push_back(c);
  return c;
}

Enrollments::~Enrollments() {
  for (auto& [id, t] : transfers_) SecureWipe(t.credential);
}

const EnrolledDevice* Enrollments::Device(std::string_view device_id) const {
  for (const EnrolledDevice& d : devices_) {
    if (d.device_id == device_id) return &d;
  }
  return nullptr;
}

CredentialMatch Enrollments::Authenticate(std::string_view credential) const {
  CredentialMatch match;
  if (credential.empty()) return match;
  for (const EnrolledDevice& d : devices_) {
    if (ConstantTimeEqual(d.device_credential, credential)) match = CredentialMatch{&d, false};
  }
  for (const auto& [id, t] : transfers_) {
    if (!t.reject && ConstantTimeEqual(t.credential, credential)) match = CredentialMatch{Device(id), true};
  }
  return match;
}

Result<std::string> Enrollments::StageTenantTransfer(std::string_view device_id, std::string tenant_id, bool reject) {
  if (!Device(device_id)) return Errorf("unknown device %q", device_id);
  if (tenant_id.empty()) return Error::New("destination tenant id is required");
  auto it = transfers_.find(device_id);
  if (it != transfers_.end()) {
    SecureWipe(it->second.credential);
    transfers_.erase(it);
  }
  // As enrollment hands credentials out: 32 random bytes, unpadded base64url.
  PendingTransfer t{std::move(tenant_id), encoding::Base64URL(RandomBytes(32)), reject};
  std::string credential = t.credential;
  transfers_.emplace(std::string(device_id), std::move(t));
  return credential;
}

bool Enrollments::CommitTenantTransfer(std::string_view device_id) {
  auto it = transfers_.find(device_id);
  if (it == transfers_.end()) return false;
  for (EnrolledDevice& d : devices_) {
    if (d.device_id != device_id) continue;
    SecureWipe(d.device_credential);
    d.device_credential = it->second.credential;
    d.tenant_id = it->second.tenant_id;
  }
  SecureWipe(it->second.credential);
  transfers_.erase(it);
  return true;
}

const PendingTransfer* Enrollments::Pending(std::string_view device_id) const {
  auto it = transfers_.find(device_id);
  return it == transfers_.end() ? nullptr : &it->second;
}

void Enrollments::PushFault(ConsumeFault fault, int count) {
  for (int i = 0; i < std::clamp(count, 1, 100); ++i) faults_.push_back(fault);
}

HttpAnswer Enrollments::Consume(const HttpRequest& request) {
  ConsumeRequestBody body;
  Error decodeErr = json::Decode(request.body, body);
  ConsumeRecord record{body.platform,     body.operating_system,           body.architecture,
                       body.machine_name, body.host_version,               body.rescue_session_fingerprint,
                       body.transport_capabilities, request.headers.Get("Content-Type"), 0};
  auto finish = [&](HttpAnswer a) {
    record.status = a.status;
    records_.push_back(record);
    SecureWipe(body.enrollment_code);
    return a;
  };

  std::optional<ConsumeFault> fault;
  if (!faults_.empty()) {
    fault = std::move(faults_.front());
    faults_.pop_front();
  }
  if (fault && fault->status != 0) {
    HttpAnswer a = HttpAnswer::Failure(fault->status, "injected fault");
    if (fault->status >= 300 && fault->status < 400) {
      a.headers.Set("Location", fault->location.empty()
                                    ? "https://" + request.headers.Get("Host") + std::string(kConsumePath)
                                    : fault->location);
    }
    return finish(std::move(a));
  }
  if (decodeErr) return finish(HttpAnswer::Failure(400, "invalid JSON body: " + decodeErr.Message()));
  if (body.enrollment_code.empty() || body.platform.empty()) {
    return finish(HttpAnswer::Failure(400, "enrollment_code and platform are required"));
  }
  if (body.platform != build::kPlatformWindows && body.platform != build::kPlatformLinux) {
    return finish(HttpAnswer::Failure(400, "unsupported platform"));
  }
  if (std::find(body.transport_capabilities.begin(), body.transport_capabilities.end(), "relay-v1") ==
      body.transport_capabilities.end()) {
    return finish(HttpAnswer::Failure(400, "the relay transport is required"));
  }
  // Codes are hexadecimal in either letter case: an enrollment executable's name carries its
  // code in upper case.
  EnrollmentCode* code = nullptr;
  std::string presented = LowerASCII(body.enrollment_code);
  for (auto& c : codes_) {
    if (ConstantTimeEqual(LowerASCII(c.code), presented)) code = &c;
  }
  SecureWipe(presented);
  if (code == nullptr || code->used || !clock_().Before(code->expires_at)) {
    return finish(HttpAnswer::Failure(410, "enrollment code is not redeemable"));
  }
  code->used = true;

  EnrolledDevice device;
  device.device_id = newID("dev-");
  device.tenant_id = code->tenant_id;
  device.display_name = code->display_name.empty() ? body.machine_name : code->display_name;
  device.device_credential = encoding::Base64URL(RandomBytes(32));
  device.platform = body.platform;
  device.machine_name = body.machine_name;
  device.host_version = body.host_version;
  device.rescue_session_fingerprint = body.rescue_session_fingerprint;
  device.enrolled_at = clock_();
  devices_.push_back(device);

  if (fault && !fault->body.empty()) return finish(HttpAnswer::Json(201, fault->body));
  json::Value answer = json::Value::Object{};
  answer["transport"]["kind"] = "relay-v1";
  answer["platform"] = body.platform;
  answer["device_id"] = device.device_id;
  answer["tenant_id"] = device.tenant_id;
  answer["device_credential"] = device.device_credential;
  answer["grant_issuer_public_key"] = GrantIssuerPublicKey();
  answer["display_name"] = device.display_name;
  if (fault) {
    if (fault->platform) answer["platform"] = *fault->platform;
    if (fault->device_credential) answer["device_credential"] = *fault->device_credential;
    if (fault->grant_issuer_public_key) answer["grant_issuer_public_key"] = *fault->grant_issuer_public_key;
    if (fault->transport) {
      if (*fault->transport == "absent") {
        answer.GetObject()->erase("transport");
      } else {
        answer["transport"]["kind"] = *fault->transport;
      }
    }
    if (!fault->tailnet_auth_key.empty()) answer["tailnet_auth_key"] = fault->tailnet_auth_key;
  }
  return finish(JsonAnswer(201, answer));
}

void AddEnrollmentRoutes(Routes& bridge, Routes& admin, Enrollments& enrollments) {
  bridge.Http("POST", std::string(kConsumePath),
              [&enrollments](const HttpRequest& r) { return enrollments.Consume(r); });

  admin.Http("POST", "/admin/v1/enrollment-codes", [&enrollments](const HttpRequest& r) {
    CreateEnrollmentCode req;
    if (Error err = json::Decode(r.body, req)) return HttpAnswer::Failure(400, "invalid JSON body: " + err.Message());
    auto c = enrollments.CreateCode(req.tenant_id, req.display_name,
                                    req.expires_in_seconds.value_or(kDefaultEnrollmentCodeSeconds), req.code);
    if (!c) return HttpAnswer::Failure(400, c.error().Message());
    return JsonAnswer(201, EnrollmentCodeView{c->code, c->tenant_id, c->display_name, c->expires_at});
  });

  admin.Http("POST", "/admin/v1/enrollment-faults", [&enrollments](const HttpRequest& r) {
    FaultBody req;
    if (Error err = json::Decode(r.body, req)) return HttpAnswer::Failure(400, "invalid JSON body: " + err.Message());
    if (req.status != 0 && (req.status < 100 || req.status > 999)) {
      return HttpAnswer::Failure(400, "status must be a three-digit HTTP status");
    }
    enrollments.PushFault(ConsumeFault{req.status, req.location, req.platform, req.device_credential,
                                       req.grant_issuer_public_key, req.transport, req.tailnet_auth_key, req.body},
                          req.count);
    return JsonAnswer(200, Ok{});
  });

  admin.Http("DELETE", "/admin/v1/enrollment-faults", [&enrollments](const HttpRequest&) {
    enrollments.ClearFaults();
    return JsonAnswer(200, Ok{});
  });

  admin.Http("GET", "/admin/v1/enrollments", [&enrollments](const HttpRequest&) {
    return JsonAnswer(200, EnrollmentsView{enrollments.Records(), enrollments.Devices(),
                                           enrollments.GrantIssuerPublicKey()});
  });
}

}  // namespace vexil::devbridge
