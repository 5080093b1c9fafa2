#include "tools/devbridge/device_channel.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/crypto.hpp"
#include "devicechannel/client.hpp"
#include "devicechannel/message.hpp"
#include "devicechannel/payloads.hpp"
#include "tools/devbridge/migrations.hpp"

namespace vexil::devbridge::device_wire {

struct Resumed {
  std::string device_id;
  std::string boot_id;
};
struct HeartbeatAck {
  std::string message_id;
};
struct ProtocolError {
  std::string error;
};
struct Offer {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};

// Admin records.
struct GrantAnswerView {
  std::string grant_id;
  std::string lease_id;
  json::RawValue payload;
  std::string signature;
};
struct RevocationRequest {
  std::string device_id;
  std::string lease_id;
  std::string grant_id;
  std::string reason;
  bool device = false;
};
struct MessageRequest {
  std::string device_id;
  std::string type;
  json::RawValue payload;
  std::optional<int> version;
  std::string message_id;
};
struct TicketsRequest {
  std::string device_id;
  std::optional<std::int64_t> ttl_seconds;
};
struct TicketView {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};
struct TicketsAnswer {
  std::string connection_id;
  std::string device_id;
  TicketView host;
  TicketView technician;
};
struct CredentialRequest {
  std::string device_id;
  std::optional<bool> accepted;
};
struct SettingsRequest {
  std::string device_id;
  std::optional<bool> answer_resume;
  std::optional<bool> health_ack;
  std::optional<std::string> health_ack_version;
  std::optional<std::string> migration_proof;
  std::optional<bool> transport_auto;
};
struct SentAnswer {
  bool ok = true;
  std::string type;
  std::string message_id;
  json::RawValue payload;
};
struct TenantTransferRequest {
  std::string device_id;
  std::string tenant_id;
  bool reject_new = false;
};
struct TenantTransferAnswer {
  bool ok = true;
  std::string type;
  std::string message_id;
  std::string destination_tenant_id;
  bool reject_new = false;
};
struct RefusalRequest {
  int status = 0;
  int count = 1;
};
struct ChannelList {
  std::vector<DeviceChannelView> channels;
};
struct Ok {
  bool ok = true;
};

}  // namespace vexil::devbridge::device_wire

namespace vexil::json {
using namespace vexil::devbridge;
namespace dw = vexil::devbridge::device_wire;
template <>
inline constexpr auto kFields<dw::Resumed> =
    Fields(Field("device_id", &dw::Resumed::device_id), Field("boot_id", &dw::Resumed::boot_id));
template <>
inline constexpr auto kFields<dw::HeartbeatAck> = Fields(Field("message_id", &dw::HeartbeatAck::message_id));
template <>
inline constexpr auto kFields<dw::ProtocolError> = Fields(Field("error", &dw::ProtocolError::error));
template <>
inline constexpr auto kFields<dw::Offer> =
    Fields(Field("connection_id", &dw::Offer::connection_id), Field("ticket", &dw::Offer::ticket),
           Field("expires_at", &dw::Offer::expires_at));
template <>
inline constexpr auto kFields<DeviceGrantRequest> = Fields(
    Field("device_id", &DeviceGrantRequest::device_id), Field("ssh_public_key", &DeviceGrantRequest::ssh_public_key),
    Field("lifetime_seconds", &DeviceGrantRequest::lifetime_seconds),
    Field("not_before_in_seconds", &DeviceGrantRequest::not_before_in_seconds),
    Field("lease_id", &DeviceGrantRequest::lease_id), Field("grant_id", &DeviceGrantRequest::grant_id),
    Field("fault", &DeviceGrantRequest::fault));
template <>
inline constexpr auto kFields<dw::GrantAnswerView> =
    Fields(Field("grant_id", &dw::GrantAnswerView::grant_id), Field("lease_id", &dw::GrantAnswerView::lease_id),
           Field("payload", &dw::GrantAnswerView::payload), Field("signature", &dw::GrantAnswerView::signature));
template <>
inline constexpr auto kFields<dw::RevocationRequest> =
    Fields(Field("device_id", &dw::RevocationRequest::device_id), Field("lease_id", &dw::RevocationRequest::lease_id),
           Field("grant_id", &dw::RevocationRequest::grant_id), Field("reason", &dw::RevocationRequest::reason),
           Field("device", &dw::RevocationRequest::device));
template <>
inline constexpr auto kFields<dw::MessageRequest> =
    Fields(Field("device_id", &dw::MessageRequest::device_id), Field("type", &dw::MessageRequest::type),
           Field("payload", &dw::MessageRequest::payload), Field("version", &dw::MessageRequest::version),
           Field("message_id", &dw::MessageRequest::message_id));
template <>
inline constexpr auto kFields<dw::TicketsRequest> =
    Fields(Field("device_id", &dw::TicketsRequest::device_id), Field("ttl_seconds", &dw::TicketsRequest::ttl_seconds));
template <>
inline constexpr auto kFields<dw::TicketView> =
    Fields(Field("connection_id", &dw::TicketView::connection_id), Field("ticket", &dw::TicketView::ticket),
           Field("expires_at", &dw::TicketView::expires_at));
template <>
inline constexpr auto kFields<dw::TicketsAnswer> =
    Fields(Field("connection_id", &dw::TicketsAnswer::connection_id), Field("device_id", &dw::TicketsAnswer::device_id),
           Field("host", &dw::TicketsAnswer::host), Field("technician", &dw::TicketsAnswer::technician));
template <>
inline constexpr auto kFields<dw::CredentialRequest> =
    Fields(Field("device_id", &dw::CredentialRequest::device_id), Field("accepted", &dw::CredentialRequest::accepted));
template <>
inline constexpr auto kFields<dw::SettingsRequest> =
    Fields(Field("device_id", &dw::SettingsRequest::device_id),
           Field("answer_resume", &dw::SettingsRequest::answer_resume),
           Field("health_ack", &dw::SettingsRequest::health_ack),
           Field("health_ack_version", &dw::SettingsRequest::health_ack_version),
           Field("migration_proof", &dw::SettingsRequest::migration_proof),
           Field("transport_auto", &dw::SettingsRequest::transport_auto));
template <>
inline constexpr auto kFields<dw::SentAnswer> =
    Fields(Field("ok", &dw::SentAnswer::ok), Field("type", &dw::SentAnswer::type),
           Field("message_id", &dw::SentAnswer::message_id),
           Field("payload", &dw::SentAnswer::payload, kOmitEmpty));
template <>
inline constexpr auto kFields<dw::TenantTransferRequest> =
    Fields(Field("device_id", &dw::TenantTransferRequest::device_id),
           Field("tenant_id", &dw::TenantTransferRequest::tenant_id),
           Field("reject_new", &dw::TenantTransferRequest::reject_new));
template <>
inline constexpr auto kFields<dw::TenantTransferAnswer> =
    Fields(Field("ok", &dw::TenantTransferAnswer::ok), Field("type", &dw::TenantTransferAnswer::type),
           Field("message_id", &dw::TenantTransferAnswer::message_id),
           Field("destination_tenant_id", &dw::TenantTransferAnswer::destination_tenant_id),
           Field("reject_new", &dw::TenantTransferAnswer::reject_new));
template <>
inline constexpr auto kFields<dw::RefusalRequest> =
    Fields(Field("status", &dw::RefusalRequest::status), Field("count", &dw::RefusalRequest::count));
template <>
inline constexpr auto kFields<DeviceMessageRecord> =
    Fields(Field("type", &DeviceMessageRecord::type), Field("message_id", &DeviceMessageRecord::message_id),
           Field("sent_at", &DeviceMessageRecord::sent_at), Field("payload", &DeviceMessageRecord::payload));
template <>
inline constexpr auto kFields<DeviceChannelView> = Fields(
    Field("device_id", &DeviceChannelView::device_id), Field("connected", &DeviceChannelView::connected),
    Field("resumed", &DeviceChannelView::resumed), Field("accepted", &DeviceChannelView::accepted),
    Field("answer_resume", &DeviceChannelView::answer_resume), Field("health_ack", &DeviceChannelView::health_ack),
    Field("health_ack_version", &DeviceChannelView::health_ack_version),
    Field("migration_proof", &DeviceChannelView::migration_proof),
    Field("transport_auto", &DeviceChannelView::transport_auto), Field("origin", &DeviceChannelView::origin),
    Field("credential", &DeviceChannelView::credential),
    Field("pending_tenant_id", &DeviceChannelView::pending_tenant_id),
    Field("reject_new", &DeviceChannelView::reject_new), Field("connections", &DeviceChannelView::connections),
    Field("resumes", &DeviceChannelView::resumes),
    Field("heartbeats", &DeviceChannelView::heartbeats), Field("offers", &DeviceChannelView::offers),
    Field("received", &DeviceChannelView::received), Field("sent", &DeviceChannelView::sent),
    Field("sent_messages", &DeviceChannelView::sent_messages), Field("last_error", &DeviceChannelView::last_error));
template <>
inline constexpr auto kFields<dw::ChannelList> = Fields(Field("channels", &dw::ChannelList::channels));
template <>
inline constexpr auto kFields<dw::Ok> = Fields(Field("ok", &dw::Ok::ok));
}  // namespace vexil::json

namespace vexil::devbridge {

namespace asio = boost::asio;
namespace dc = vexil::devicechannel;

namespace {

constexpr std::size_t kRecordsKept = 512;
constexpr std::size_t kRecordPayloadLimit = 16384;
constexpr std::int64_t kDefaultGrantSeconds = 600;
constexpr std::string_view kBearer = "Bearer ";

using ConnPtr = std::shared_ptr<WsChannelConn>;

template <class T>
void keepLatest(std::vector<T>& list, T item) {
  list.push_back(std::move(item));
  if (list.size() > kRecordsKept) list.erase(list.begin());
}

template <class T>
std::string encoded(const T& value) {
  Result<std::string> text = json::Encode(value);
  return text ? std::move(*text) : std::string();
}

// A sent payload as the admin view shows it: the secrets it hands the device (a new device
// credential, a relay offer's ticket) read "redacted".
std::string redacted(std::string_view payload) {
  constexpr std::string_view kSecrets[] = {"device_credential", "ticket"};
  if (std::none_of(std::begin(kSecrets), std::end(kSecrets),
                   [&](std::string_view key) { return payload.find(key) != std::string_view::npos; })) {
    return std::string(payload);
  }
  json::Value v;
  if (json::Decode(payload, v) || !v.GetObject()) return "\"redacted\"";
  for (std::string_view key : kSecrets) {
    if (v.Find(key)) v[key] = "redacted";
  }
  Result<std::string> text = json::Encode(v);
  return text ? std::move(*text) : std::string("\"redacted\"");
}

std::string readKeyArgument(const std::string& value) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(value, ec)) return value;
  std::ifstream in(value, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

DeviceChannels::DeviceChannels(asio::any_io_executor executor, BridgeState& state, Enrollments& enrollments,
                               Clock clock)
    : executor_(std::move(executor)), state_(state), enrollments_(enrollments), clock_(std::move(clock)) {
  state_.OnRelayAdmitted([this](const RelayAdmission& admission) { technicianWaiting(admission); });
}

DeviceChannels::~DeviceChannels() { Shutdown(); }

const EnrolledDevice* DeviceChannels::device(std::string_view device_id) const {
  for (const EnrolledDevice& d : enrollments_.Devices()) {
    if (d.device_id == device_id) return &d;
  }
  return nullptr;
}

WsDecision DeviceChannels::Upgrade(const HttpRequest& request) {
  WsDecision d;
  if ((d.refuse = refusals_.Next())) return d;
  const std::string authorization = request.headers.Get("Authorization");
  CredentialMatch found;
  if (authorization.starts_with(kBearer)) {
    found = enrollments_.Authenticate(std::string_view(authorization).substr(kBearer.size()));
  }
  if (!found.device || !channels_.Get(found.device->device_id).view.accepted) {
    d.refuse = HttpAnswer::Failure(401, "device credential is not valid");
    return d;
  }
  Link link{request.origin, found.transferred, {}};
  d.run = [this, id = found.device->device_id, link](std::shared_ptr<WsConn> ws) {
    return run(std::make_shared<WsChannelConn>(executor_, id, std::move(ws)), link);
  };
  return d;
}

asio::awaitable<void> DeviceChannels::run(std::shared_ptr<WsChannelConn> conn, Link link) {
  const std::string id = conn->id;
  Info& inf = channels_.Attach(conn);
  inf.view.origin = link.origin;
  inf.view.credential = std::string(link.transferred ? kCredentialTransferred : kCredentialEnrolled);
  links_[conn.get()] = std::move(link);
  co_await conn->Serve([this, &conn](std::string_view text) { handle(conn, text); },
                       [this, &id](std::string why) { channels_.Get(id).view.last_error = std::move(why); });
  links_.erase(conn.get());
  channels_.Detach(conn);
}

std::string DeviceChannels::send(const std::shared_ptr<WsChannelConn>& conn, std::string_view type,
                                 std::string payload, Info& inf) {
  if (conn->Closing()) return {};
  json::RawValue raw;
  if (!payload.empty()) {
    Result<json::RawValue> parsed = json::RawValue::Parse(payload);
    if (!parsed) return {};
    raw = std::move(*parsed);
  }
  Result<dc::Message> m = dc::New(type, NewUUID(), raw, clock_());
  if (!m) return {};
  Result<std::string> text = json::Encode(*m);
  if (!text) return {};
  const bool sent = conn->Send(std::move(*text));
  if (!sent) return {};
  recordSent(inf, type, m->message_id, payload);
  return m->message_id;
}

void DeviceChannels::recordSent(Info& inf, std::string_view type, std::string message_id, std::string_view payload) {
  keepLatest(inf.view.sent, std::string(type));
  DeviceMessageRecord record{std::string(type), std::move(message_id), clock_(), {}};
  if (!payload.empty() && payload.size() <= kRecordPayloadLimit) {
    if (Result<json::RawValue> shown = json::RawValue::Parse(redacted(payload))) record.payload = std::move(*shown);
  }
  keepLatest(inf.view.sent_messages, std::move(record));
}

void DeviceChannels::protocolError(const std::shared_ptr<WsChannelConn>& conn, Info& inf, std::string text) {
  inf.view.last_error = text;
  send(conn, dc::kProtocolError, encoded(device_wire::ProtocolError{std::move(text)}), inf);
}

void DeviceChannels::handle(const std::shared_ptr<WsChannelConn>& conn, std::string_view text) {
  Info& inf = channels_.Get(conn->id);
  dc::Message m;
  if (Error err = json::Decode(text, m)) return protocolError(conn, inf, "invalid envelope: " + err.Message());
  if (Error err = m.Validate()) return protocolError(conn, inf, err.Message());
  DeviceMessageRecord record{m.type, m.message_id.substr(0, 256), m.sent_at, {}};
  if (m.payload.Text().size() <= kRecordPayloadLimit) record.payload = m.payload;
  keepLatest(inf.view.received, std::move(record));

  if (m.type == dc::kDeviceResume) {
    Result<dc::Resume> resume = dc::DecodePayload<dc::Resume>(m);
    if (!resume) return protocolError(conn, inf, resume.error().Message());
    if (resume->DeviceID != conn->id) return protocolError(conn, inf, "resume names another device");
    resumed(conn, inf, *resume);
  } else if (m.type == dc::kDeviceHeartbeat) {
    if (!conn->resumed) return protocolError(conn, inf, "heartbeat before resume");
    inf.view.heartbeats++;
    send(conn, dc::kDeviceHeartbeatAck, encoded(device_wire::HeartbeatAck{m.message_id}), inf);
  } else if (m.type == dc::kHostHealth) {
    Result<dc::Health> health = dc::DecodePayload<dc::Health>(m);
    if (!health) return protocolError(conn, inf, health.error().Message());
    if (inf.view.health_ack &&
        (inf.view.health_ack_version.empty() || inf.view.health_ack_version == health->HostVersion)) {
      dc::HealthAck ack{health->ReleaseID, health->HostVersion, {}};
      // A channel resumed under a Bridge migration gets the issuer's proof for its origin.
      const Link& link = links_[conn.get()];
      if (!link.bridge_migration_id.empty()) {
        ack.IssuerProof =
            IssuerProof(enrollments_, inf.view.migration_proof, link.bridge_migration_id, conn->id, link.origin);
      }
      send(conn, dc::kHostHealthAck, encoded(ack), inf);
    }
  } else if (m.type == dc::kDeviceTransportMigrationResult) {
    Result<dc::TransportMigrationResult> result = dc::DecodePayload<dc::TransportMigrationResult>(m);
    if (!result) return protocolError(conn, inf, result.error().Message());
    if (inf.view.transport_auto && result->Phase == kPhaseSSHVerified) {
      send(conn, dc::kHostTransportProofAck, encoded(dc::TransportMigration{result->MigrationID, {}}), inf);
    }
  } else if (m.type == dc::kHostBridgeMigrationResult) {
    // Recorded only.
  } else {
    protocolError(conn, inf, "the Bridge does not take " + m.type);
  }
}

void DeviceChannels::resumed(const std::shared_ptr<WsChannelConn>& conn, Info& inf, const dc::Resume& resume) {
  conn->resumed = true;
  inf.view.resumed = true;
  inf.view.resumes++;
  Link& link = links_[conn.get()];
  link.bridge_migration_id = resume.BridgeMigrationID;
  // A session resumed with the new credential completes the tenant transfer: from now on only
  // that credential is the device's (also for the host role of the relay).
  if (link.transferred && enrollments_.CommitTenantTransfer(conn->id)) {
    link.transferred = false;
    inf.view.pending_tenant_id.clear();
    inf.view.reject_new = false;
    const EnrolledDevice* dev = device(conn->id);
    if (dev && state_.IsRelayDevice(conn->id)) state_.SetRelayDevice(conn->id, dev->device_credential);
  }
  if (inf.view.answer_resume) {
    send(conn, dc::kDeviceResumed, encoded(device_wire::Resumed{conn->id, resume.BootID}), inf);
  }
  if (inf.view.transport_auto && resume.TransportMigrationPhase == kPhaseRestartVerified &&
      !resume.TransportMigrationID.empty()) {
    send(conn, dc::kHostTransportConfirm, encoded(dc::TransportMigration{resume.TransportMigrationID, {}}), inf);
  }
  offerPending(conn);
}

void DeviceChannels::offerHost(const Ticket& host) {
  if (offers_.Offered(host.connection_id)) return;
  ConnPtr conn = channels_.Live(host.session_id);
  if (!conn || !conn->resumed) return offers_.Defer(host);  // offered when the device's channel resumes
  Info& inf = channels_.Get(host.session_id);
  send(conn, dc::kHostRelayOpen, encoded(device_wire::Offer{host.connection_id, host.ticket, host.expires_at}), inf);
  inf.view.offers++;
  offers_.MarkOffered(host.connection_id);
}

void DeviceChannels::technicianWaiting(const RelayAdmission& admission) {
  if (admission.role != kRoleTechnician || !device(admission.session_id)) return;
  const Ticket* host = state_.UnusedTicket(admission.connection_id, kRoleHost);
  if (!host) return;
  offerHost(*host);
}

void DeviceChannels::offerPending(const std::shared_ptr<WsChannelConn>& conn) {
  for (Ticket& t : offers_.TakeDue(conn->id, state_, clock_())) {
    offerHost(t);
    SecureWipe(t.ticket);
  }
}

Result<DeviceGrantAnswer> DeviceChannels::PushGrant(const DeviceGrantRequest& request) {
  ConnPtr conn = channels_.Live(request.device_id);
  if (!conn) return Errorf("device %q has no open device channel", request.device_id);
  const EnrolledDevice* dev = device(request.device_id);
  if (!dev) return Errorf("unknown device %q", request.device_id);
  Result<ssh::PublicKey> key = ParseTechnicianKey(request.ssh_public_key);
  if (!key) return key.error();
  const std::string& fault = request.fault;
  if (!fault.empty() && fault != kGrantFaultBadSignature && fault != kGrantFaultWrongDevice &&
      fault != kGrantFaultTooLong) {
    return Errorf("unknown grant fault %q", fault);
  }

  const Time now = clock_();
  const std::int64_t lifetime = request.lifetime_seconds.value_or(kDefaultGrantSeconds);
  if (lifetime < 1 || lifetime > 86400) return Errorf("lifetime_seconds must be between 1 and 86400");
  const Time notBefore = now.Add(std::chrono::seconds(request.not_before_in_seconds.value_or(0)));
  Time expires = now.Add(std::chrono::seconds(lifetime));
  if (fault == kGrantFaultTooLong) expires = now.Add(std::chrono::minutes(20) + std::chrono::seconds(1));

  DeviceGrantAnswer answer;
  answer.grant_id = request.grant_id.empty() ? "grant-" + NewUUID() : request.grant_id;
  answer.lease_id = request.lease_id.empty() ? "lease-" + NewUUID() : request.lease_id;
  json::Value grant = json::Value::Object{};
  grant["version"] = 1;
  grant["grant_id"] = answer.grant_id;
  grant["lease_id"] = answer.lease_id;
  grant["tenant_id"] = dev->tenant_id;
  grant["device_id"] = fault == kGrantFaultWrongDevice ? dev->device_id + "-other" : dev->device_id;
  grant["technician_id"] = "tech-dev";
  grant["ssh_public_key"] = key->AuthorizedKey();
  grant["issued_at"] = FormatRFC3339Nano(now);
  grant["not_before"] = FormatRFC3339Nano(notBefore);
  grant["expires_at"] = FormatRFC3339Nano(expires);
  Result<std::string> text = json::Encode(grant);
  if (!text) return text.error();
  answer.signature = enrollments_.SignGrant(*text);
  std::string sent = *text;
  if (fault == kGrantFaultBadSignature) {
    // The same grant re-indented after signing: the signature no longer covers the bytes.
    Result<std::string> indented = json::EncodeIndent(grant, "", "  ");
    if (!indented) return indented.error();
    sent = *indented;
  }
  Result<json::RawValue> raw = json::RawValue::Parse(sent);
  if (!raw) return raw.error();
  answer.payload = std::move(*raw);

  std::string body = "{\"payload\":" + answer.payload.Text() + ",\"signature\":\"" + answer.signature + "\"}";
  send(conn, dc::kAccessAuthorize, std::move(body), channels_.Get(request.device_id));
  return answer;
}

Error DeviceChannels::PushRevocation(std::string_view device_id, std::string lease_id, std::string grant_id,
                                     std::string reason, bool whole_device) {
  ConnPtr conn = channels_.Live(device_id);
  if (!conn) return Errorf("device %q has no open device channel", device_id);
  if (whole_device) {
    send(conn, dc::kDeviceRevoke, encoded(dc::DeviceRevoke{std::move(reason)}), channels_.Get(device_id));
  } else {
    dc::Revoke revoke{std::move(lease_id), std::move(grant_id), std::move(reason)};
    send(conn, dc::kAccessRevoke, encoded(revoke), channels_.Get(device_id));
  }
  return {};
}

Error DeviceChannels::Push(std::string_view device_id, std::string_view type, json::RawValue payload,
                           std::optional<int> version, std::string message_id, DeviceMessageRecord* sent) {
  ConnPtr conn = channels_.Live(device_id);
  if (!conn) return Errorf("device %q has no open device channel", device_id);
  if (type.empty()) return Errorf("type is required");
  if (message_id.empty()) message_id = NewUUID();
  json::Value m = json::Value::Object{};
  m["version"] = version.value_or(dc::kVersion);
  m["type"] = type;
  m["message_id"] = message_id;
  m["sent_at"] = FormatRFC3339Nano(clock_());
  Result<std::string> text = json::Encode(m);
  if (!text) return text.error();
  if (!payload.empty()) {
    text->pop_back();  // "}": the payload goes in as given
    text->append(",\"payload\":").append(payload.Text()).append("}");
  }
  if (!conn->Send(std::move(*text))) return Errorf("device %q channel is busy", device_id);
  Info& inf = channels_.Get(device_id);
  recordSent(inf, type, message_id, payload.Text());
  if (sent) *sent = inf.view.sent_messages.back();
  return {};
}

Result<std::string> DeviceChannels::TransferTenant(std::string_view device_id, std::string tenant_id,
                                                   bool reject_new) {
  ConnPtr conn = channels_.Live(device_id);
  if (!conn) return Errorf("device %q has no open device channel", device_id);
  const std::string tenant = tenant_id;
  Result<std::string> credential = enrollments_.StageTenantTransfer(device_id, std::move(tenant_id), reject_new);
  if (!credential) return credential.error();
  dc::TenantTransfer transfer{tenant, std::move(*credential)};
  std::string payload = encoded(transfer);
  Info& inf = channels_.Get(device_id);
  std::string message_id = send(conn, dc::kDeviceTenantTransfer, std::move(payload), inf);
  if (message_id.empty()) return Errorf("device %q channel is busy", device_id);
  inf.view.pending_tenant_id = tenant;
  inf.view.reject_new = reject_new;
  return message_id;
}

Result<TicketPair> DeviceChannels::Tickets(std::string_view device_id, const TicketOptions& options, bool offer_now) {
  const EnrolledDevice* dev = device(device_id);
  if (!dev) return Errorf("unknown device %q", device_id);
  if (!channels_.Get(device_id).view.accepted) return Errorf("device %q credential is rejected", device_id);
  if (offer_now) {
    ConnPtr conn = channels_.Live(device_id);
    if (!conn || !conn->resumed) return Errorf("device %q has no resumed device channel", device_id);
  }
  state_.SetRelayDevice(device_id, dev->device_credential);
  Result<TicketPair> pair = state_.CreateTickets(device_id, options, clock_());
  if (!pair) return pair.error();
  if (offer_now) offerHost(pair->host);
  return pair;
}

Error DeviceChannels::SetAccepted(std::string_view device_id, bool accepted) {
  if (!device(device_id)) return Errorf("unknown device %q", device_id);
  Info& inf = channels_.Get(device_id);
  inf.view.accepted = accepted;
  if (!accepted) {
    state_.SetRelayDevice(device_id, {});
    if (ConnPtr conn = channels_.Live(device_id)) {
      inf.view.last_error = "credential rejected";
      conn->Close(net::kClosePolicyViolation, "credential rejected");
    }
  }
  return {};
}

Error DeviceChannels::Configure(std::string_view device_id, DeviceSettings settings) {
  if (!device(device_id)) return Errorf("unknown device %q", device_id);
  if (settings.migration_proof && !ValidProofMode(*settings.migration_proof)) {
    return Errorf("migration_proof must be \"valid\", \"invalid\" or \"none\"");
  }
  Info& inf = channels_.Get(device_id);
  if (settings.answer_resume) inf.view.answer_resume = *settings.answer_resume;
  if (settings.health_ack) inf.view.health_ack = *settings.health_ack;
  if (settings.health_ack_version) inf.view.health_ack_version = std::move(*settings.health_ack_version);
  if (settings.migration_proof) inf.view.migration_proof = std::move(*settings.migration_proof);
  if (settings.transport_auto) inf.view.transport_auto = *settings.transport_auto;
  return {};
}

Error DeviceChannels::Refuse(int status, int count) { return refusals_.Add(status, count); }

std::vector<DeviceChannelView> DeviceChannels::Views() const { return channels_.Views(); }

void DeviceChannels::Shutdown() { channels_.AbortAll(); }

void AddDeviceChannelRoutes(Routes& routes, Routes& admin_routes, DeviceChannels& channels) {
  routes.WebSocket(std::string(kDeviceChannelPath), [&channels](const HttpRequest& r) { return channels.Upgrade(r); });

  admin_routes.Http("GET", std::string(kDeviceChannelsPath), [&channels](const HttpRequest&) {
    return JsonAnswer(200, device_wire::ChannelList{channels.Views()});
  });
  admin_routes.Http("POST", std::string(kDeviceGrantsPath), [&channels](const HttpRequest& r) {
    DeviceGrantRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    Result<DeviceGrantAnswer> grant = channels.PushGrant(req);
    if (!grant) return HttpAnswer::Failure(409, grant.error().Message());
    return JsonAnswer(201, device_wire::GrantAnswerView{grant->grant_id, grant->lease_id, grant->payload,
                                                        grant->signature});
  });
  admin_routes.Http("POST", std::string(kDeviceRevocationsPath), [&channels](const HttpRequest& r) {
    device_wire::RevocationRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (Error err = channels.PushRevocation(req.device_id, req.lease_id, req.grant_id, req.reason, req.device)) {
      return HttpAnswer::Failure(409, err.Message());
    }
    return JsonAnswer(200, device_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceMessagesPath), [&channels](const HttpRequest& r) {
    device_wire::MessageRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    DeviceMessageRecord sent;
    if (Error err = channels.Push(req.device_id, req.type, req.payload, req.version, req.message_id, &sent)) {
      return HttpAnswer::Failure(409, err.Message());
    }
    return JsonAnswer(200, device_wire::SentAnswer{true, sent.type, sent.message_id, sent.payload});
  });
  admin_routes.Http("POST", std::string(kDeviceTenantTransfersPath), [&channels](const HttpRequest& r) {
    device_wire::TenantTransferRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (req.tenant_id.empty()) return HttpAnswer::Failure(400, "tenant_id is required");
    Result<std::string> message_id = channels.TransferTenant(req.device_id, req.tenant_id, req.reject_new);
    if (!message_id) return HttpAnswer::Failure(409, message_id.error().Message());
    return JsonAnswer(200, device_wire::TenantTransferAnswer{true, std::string(dc::kDeviceTenantTransfer),
                                                             *message_id, req.tenant_id, req.reject_new});
  });
  for (bool offer_now : {false, true}) {
    const std::string path(offer_now ? kDeviceOffersPath : kDeviceTicketsPath);
    admin_routes.Http("POST", path, [&channels, offer_now](const HttpRequest& r) {
      device_wire::TicketsRequest req;
      if (auto bad = DecodeBody(r, req)) return *bad;
      TicketOptions options;
      options.ttl_seconds = req.ttl_seconds;
      Result<TicketPair> pair = channels.Tickets(req.device_id, options, offer_now);
      if (!pair) return HttpAnswer::Failure(409, pair.error().Message());
      device_wire::TicketsAnswer out{
          pair->connection_id, req.device_id,
          device_wire::TicketView{pair->host.connection_id, pair->host.ticket, pair->host.expires_at},
          device_wire::TicketView{pair->technician.connection_id, pair->technician.ticket,
                                  pair->technician.expires_at}};
      return JsonAnswer(201, out);
    });
  }
  admin_routes.Http("POST", std::string(kDeviceCredentialsPath), [&channels](const HttpRequest& r) {
    device_wire::CredentialRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (!req.accepted) return HttpAnswer::Failure(400, "accepted (true or false) is required");
    if (Error err = channels.SetAccepted(req.device_id, *req.accepted)) return HttpAnswer::Failure(404, err.Message());
    return JsonAnswer(200, device_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceSettingsPath), [&channels](const HttpRequest& r) {
    device_wire::SettingsRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (req.migration_proof && !ValidProofMode(*req.migration_proof)) {
      return HttpAnswer::Failure(400, "migration_proof must be \"valid\", \"invalid\" or \"none\"");
    }
    DeviceSettings settings{req.answer_resume, req.health_ack, req.health_ack_version, req.migration_proof,
                            req.transport_auto};
    if (Error err = channels.Configure(req.device_id, std::move(settings))) {
      return HttpAnswer::Failure(404, err.Message());
    }
    return JsonAnswer(200, device_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceRefusalsPath), [&channels](const HttpRequest& r) {
    device_wire::RefusalRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (Error err = channels.Refuse(req.status, req.count)) return HttpAnswer::Failure(400, err.Message());
    return JsonAnswer(200, device_wire::Ok{});
  });
}

Result<bool> DeviceAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                const std::set<std::string>& switches, AdminRequest& out) {
  AdminBody body(flags);
  auto get = [&body](const std::string& flag) { return body.Get(flag); };
  auto text = [&body](const std::string& flag, const std::string& key, bool required = false) {
    body.Text(flag, key, required);
  };
  auto payload = [&body](bool required = false) {
    std::optional<std::string> v = body.Get("--payload");
    if (!v) {
      if (required) body.Fail(Errorf("--payload is required"));
      return;
    }
    json::Value parsed;
    if (Error err = json::Decode(*v, parsed)) return body.Fail(Errorf("--payload: %w", err));
    body.Fields()["payload"] = std::move(parsed);
  };
  auto device = [&body] { body.Text("--device", "device_id", kRequired); };

  if (Result<bool> migration = MigrationAdminRequest(command, flags, switches, out); !migration || *migration) {
    return migration;
  }
  out = AdminRequest{};
  out.method = "POST";
  if (command == "device-channels") {
    out.method = "GET";
    out.path = std::string(kDeviceChannelsPath);
    return true;
  }
  if (command == "device-grant") {
    out.path = std::string(kDeviceGrantsPath);
    device();
    if (std::optional<std::string> key = get("--tech-key")) {
      body.Fields()["ssh_public_key"] = readKeyArgument(*key);
    } else {
      body.Fail(Errorf("--tech-key is required"));
    }
    body.Number("--lifetime", "lifetime_seconds");
    body.Number("--not-before-in", "not_before_in_seconds");
    text("--lease", "lease_id");
    text("--grant", "grant_id");
    text("--fault", "fault");
  } else if (command == "device-revoke") {
    out.path = std::string(kDeviceRevocationsPath);
    device();
    text("--lease", "lease_id");
    text("--grant", "grant_id");
    text("--reason", "reason");
    if (switches.contains("--whole-device")) body.Fields()["device"] = true;
  } else if (command == "device-send" || command == "device-update" || command == "device-health-ack" ||
             command == "device-protocol-error") {
    out.path = std::string(kDeviceMessagesPath);
    device();
    if (command == "device-send") {
      text("--type", "type", true);
      payload();
      body.Number("--version", "version");
      text("--message-id", "message_id");
    } else if (command == "device-update" && get("--release")) {
      // The notice of a published release, built by the Bridge that serves it.
      out.path = std::string(kDeviceUpdateNoticesPath);
      text("--release", "release_id");
      text("--package-url", "package_url");
      text("--manifest-url", "manifest_url");
      text("--signature-url", "signature_url");
    } else if (command == "device-update") {
      body.Fields()["type"] = std::string(devicechannel::kHostUpdateNotice);
      if (!get("--payload")) body.Fail(Errorf("--payload or --release is required"));
      payload();
    } else if (command == "device-health-ack") {
      body.Fields()["type"] = std::string(devicechannel::kHostHealthAck);
      devicechannel::HealthAck ack{get("--release-id").value_or(""), get("--version").value_or(""),
                                   get("--issuer-proof").value_or("")};
      Result<std::string> encodedAck = json::Encode(ack);
      if (!encodedAck) return encodedAck.error();
      json::Value parsed;
      if (Error err = json::Decode(*encodedAck, parsed)) return err;
      body.Fields()["payload"] = std::move(parsed);
    } else {
      body.Fields()["type"] = std::string(devicechannel::kProtocolError);
      payload();
    }
  } else if (command == "device-relay-tickets" || command == "device-offer") {
    out.path = std::string(command == "device-offer" ? kDeviceOffersPath : kDeviceTicketsPath);
    device();
    body.Number("--ttl", "ttl_seconds");
  } else if (command == "device-credential") {
    out.path = std::string(kDeviceCredentialsPath);
    device();
    body.OnOff("--accept", "accepted", true);
  } else if (command == "device-settings") {
    out.path = std::string(kDeviceSettingsPath);
    device();
    body.OnOff("--answer-resume", "answer_resume");
    body.OnOff("--health-ack", "health_ack");
    text("--health-ack-version", "health_ack_version");
    text("--migration-proof", "migration_proof");
    body.OnOff("--transport-auto", "transport_auto");
  } else if (command == "device-refuse") {
    out.path = std::string(kDeviceRefusalsPath);
    body.Number("--status", "status", true);
    body.Number("--count", "count");
  } else {
    return false;
  }
  return body.Finish(out);
}

}  // namespace vexil::devbridge
