#include "tools/devbridge/device_channel.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "devicechannel/client.hpp"
#include "devicechannel/message.hpp"
#include "devicechannel/payloads.hpp"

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
           Field("health_ack", &dw::SettingsRequest::health_ack));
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
    Field("connections", &DeviceChannelView::connections), Field("resumes", &DeviceChannelView::resumes),
    Field("heartbeats", &DeviceChannelView::heartbeats), Field("offers", &DeviceChannelView::offers),
    Field("received", &DeviceChannelView::received), Field("sent", &DeviceChannelView::sent),
    Field("last_error", &DeviceChannelView::last_error));
template <>
inline constexpr auto kFields<dw::ChannelList> = Fields(Field("channels", &dw::ChannelList::channels));
template <>
inline constexpr auto kFields<dw::Ok> = Fields(Field("ok", &dw::Ok::ok));
}  // namespace vexil::json

namespace vexil::devbridge {

namespace asio = boost::asio;
namespace dc = vexil::devicechannel;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 1 << 20;
constexpr std::size_t kOutgoingLimit = 1024;
constexpr std::size_t kRecordsKept = 512;
constexpr std::size_t kRecordPayloadLimit = 16384;
constexpr std::size_t kPendingLimit = 1024;
constexpr std::size_t kOfferedLimit = 4096;
constexpr int kMaxRefusals = 16;
constexpr std::int64_t kDefaultGrantSeconds = 600;
constexpr auto kWriterDrain = std::chrono::seconds(10);
constexpr std::string_view kBearer = "Bearer ";

template <class T>
HttpAnswer jsonAnswer(int status, const T& value) {
  Result<std::string> text = json::Encode(value);
  if (!text) return HttpAnswer::Failure(500, text.error().Message());
  return HttpAnswer::Json(status, std::move(*text));
}

template <class T>
std::optional<HttpAnswer> decodeBody(const HttpRequest& request, T& out) {
  if (Error err = json::Decode(request.body, out)) return HttpAnswer::Failure(400, "invalid JSON body: " + err.Message());
  return std::nullopt;
}

// One outgoing item: a text message, or (close_code != 0) the closing handshake.
struct Out {
  std::string text;
  std::uint16_t close_code = 0;
  std::string reason;
};

template <class T>
void keepLatest(std::vector<T>& list, T item) {
  list.push_back(std::move(item));
  if (list.size() > kRecordsKept) list.erase(list.begin());
}

std::optional<std::int64_t> parseInt(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

template <class T>
std::string encoded(const T& value) {
  Result<std::string> text = json::Encode(value);
  return text ? std::move(*text) : std::string();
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

struct DeviceChannels::Conn {
  Conn(asio::any_io_executor ex, std::string id, std::shared_ptr<WsConn> c)
      : device_id(std::move(id)), ws(std::move(c)), out(ex, kOutgoingLimit) {}
  std::string device_id;
  std::shared_ptr<WsConn> ws;
  Channel<Out> out;
  bool resumed = false;
  bool closing = false;  // a close is queued: nothing more is sent
};

struct DeviceChannels::Info {
  DeviceChannelView view;
  std::weak_ptr<Conn> current;
};

namespace {

using ConnPtr = std::shared_ptr<DeviceChannels::Conn>;

void enqueueClose(const ConnPtr& conn, std::uint16_t code, std::string reason) {
  if (conn->closing) return;
  conn->closing = true;
  // Room is kept for the close even when the queue is full: drop the connection instead.
  if (!conn->out.TrySend(Out{{}, code, std::move(reason)})) conn->ws->Abort();
}

asio::awaitable<void> writer(ConnPtr conn, CancelFunc done) {
  for (;;) {
    std::optional<Out> item = co_await conn->out.Receive();
    if (!item) break;
    if (item->close_code != 0) {
      co_await conn->ws->Close(item->close_code, std::move(item->reason));
      break;
    }
    if (Error err = co_await conn->ws->Write(net::MessageType::Text, std::move(item->text))) break;
  }
  done();
}

}  // namespace

DeviceChannels::DeviceChannels(asio::any_io_executor executor, BridgeState& state, Enrollments& enrollments,
                               Clock clock)
    : executor_(std::move(executor)), state_(state), enrollments_(enrollments), clock_(std::move(clock)) {
  state_.OnRelayAdmitted([this](const RelayAdmission& admission) { technicianWaiting(admission); });
}

DeviceChannels::~DeviceChannels() { Shutdown(); }

DeviceChannels::Info& DeviceChannels::info(std::string_view device_id) {
  auto it = infos_.find(device_id);
  if (it == infos_.end()) {
    auto fresh = std::make_unique<Info>();
    fresh->view.device_id = std::string(device_id);
    it = infos_.emplace(std::string(device_id), std::move(fresh)).first;
  }
  return *it->second;
}

std::shared_ptr<DeviceChannels::Conn> DeviceChannels::live(std::string_view device_id) const {
  auto it = infos_.find(device_id);
  if (it == infos_.end()) return nullptr;
  ConnPtr conn = it->second->current.lock();
  if (!conn || conn->closing) return nullptr;
  return conn;
}

const EnrolledDevice* DeviceChannels::device(std::string_view device_id) const {
  for (const EnrolledDevice& d : enrollments_.Devices()) {
    if (d.device_id == device_id) return &d;
  }
  return nullptr;
}

WsDecision DeviceChannels::Upgrade(const HttpRequest& request) {
  WsDecision d;
  if (!refusals_.empty()) {
    const int status = refusals_.front();
    refusals_.pop_front();
    d.refuse = HttpAnswer::Failure(status, "injected refusal");
    return d;
  }
  const std::string authorization = request.headers.Get("Authorization");
  const EnrolledDevice* found = nullptr;
  if (authorization.starts_with(kBearer)) {
    const std::string_view credential = std::string_view(authorization).substr(kBearer.size());
    for (const EnrolledDevice& dev : enrollments_.Devices()) {
      if (!credential.empty() && ConstantTimeEqual(dev.device_credential, credential)) found = &dev;
    }
  }
  if (!found || !info(found->device_id).view.accepted) {
    d.refuse = HttpAnswer::Failure(401, "device credential is not valid");
    return d;
  }
  d.run = [this, id = found->device_id](std::shared_ptr<WsConn> ws) {
    return run(std::make_shared<Conn>(executor_, id, std::move(ws)));
  };
  return d;
}

asio::awaitable<void> DeviceChannels::run(std::shared_ptr<Conn> conn) {
  const std::string id = conn->device_id;
  {
    Info& inf = info(id);
    if (ConnPtr old = inf.current.lock()) enqueueClose(old, net::kCloseGoingAway, "replaced by a newer channel");
    inf.current = conn;
    inf.view.connected = true;
    inf.view.resumed = false;
    inf.view.connections++;
  }

  auto [written, writerDone] = WithCancel(Context::Background());
  asio::co_spawn(executor_, writer(conn, writerDone), asio::detached);

  for (;;) {
    Result<net::Message> m = co_await conn->ws->Read();
    if (!m) break;
    if (m->type != net::MessageType::Text) {
      info(id).view.last_error = "binary message";
      enqueueClose(conn, net::kCloseUnsupportedData, "text messages only");
    } else if (m->data.size() > kMessageLimit) {
      info(id).view.last_error = "message too big";
      enqueueClose(conn, net::kCloseMessageTooBig, "message too big");
    } else {
      handle(conn, m->data);
    }
    if (conn->closing) break;
  }

  conn->out.Close();
  asio::steady_timer drain(executor_, kWriterDrain);
  co_await (written.Wait() || drain.async_wait(kTok));

  Info& inf = info(id);
  ConnPtr current = inf.current.lock();
  if (!current || current == conn) {
    inf.current.reset();
    inf.view.connected = false;
    inf.view.resumed = false;
  }
}

void DeviceChannels::send(const std::shared_ptr<Conn>& conn, std::string_view type, std::string payload, Info& inf) {
  if (conn->closing) return;
  json::RawValue raw;
  if (!payload.empty()) {
    Result<json::RawValue> parsed = json::RawValue::Parse(payload);
    if (!parsed) return;
    raw = std::move(*parsed);
  }
  Result<dc::Message> m = dc::New(type, NewUUID(), raw, clock_());
  if (!m) return;
  Result<std::string> text = json::Encode(*m);
  if (!text) return;
  if (conn->out.TrySend(Out{std::move(*text), 0, {}})) keepLatest(inf.view.sent, std::string(type));
}

void DeviceChannels::protocolError(const std::shared_ptr<Conn>& conn, Info& inf, std::string text) {
  inf.view.last_error = text;
  send(conn, dc::kProtocolError, encoded(device_wire::ProtocolError{std::move(text)}), inf);
}

void DeviceChannels::handle(const std::shared_ptr<Conn>& conn, std::string_view text) {
  Info& inf = info(conn->device_id);
  dc::Message m;
  if (Error err = json::Decode(text, m)) return protocolError(conn, inf, "invalid envelope: " + err.Message());
  if (Error err = m.Validate()) return protocolError(conn, inf, err.Message());
  DeviceMessageRecord record{m.type, m.message_id.substr(0, 256), m.sent_at, {}};
  if (m.payload.Text().size() <= kRecordPayloadLimit) record.payload = m.payload;
  keepLatest(inf.view.received, std::move(record));

  if (m.type == dc::kDeviceResume) {
    Result<dc::Resume> resume = dc::DecodePayload<dc::Resume>(m);
    if (!resume) return protocolError(conn, inf, resume.error().Message());
    if (resume->DeviceID != conn->device_id) return protocolError(conn, inf, "resume names another device");
    conn->resumed = true;
    inf.view.resumed = true;
    inf.view.resumes++;
    if (inf.view.answer_resume) {
      send(conn, dc::kDeviceResumed, encoded(device_wire::Resumed{conn->device_id, resume->BootID}), inf);
    }
    offerPending(conn);
  } else if (m.type == dc::kDeviceHeartbeat) {
    if (!conn->resumed) return protocolError(conn, inf, "heartbeat before resume");
    inf.view.heartbeats++;
    send(conn, dc::kDeviceHeartbeatAck, encoded(device_wire::HeartbeatAck{m.message_id}), inf);
  } else if (m.type == dc::kHostHealth) {
    Result<dc::Health> health = dc::DecodePayload<dc::Health>(m);
    if (!health) return protocolError(conn, inf, health.error().Message());
    if (inf.view.health_ack) {
      dc::HealthAck ack{health->ReleaseID, health->HostVersion, {}};
      send(conn, dc::kHostHealthAck, encoded(ack), inf);
    }
  } else if (m.type == dc::kHostBridgeMigrationResult || m.type == dc::kDeviceTransportMigrationResult) {
    // Recorded only.
  } else {
    protocolError(conn, inf, "the Bridge does not take " + m.type);
  }
}

void DeviceChannels::offerHost(const Ticket& host) {
  if (offered_.contains(host.connection_id)) return;
  ConnPtr conn = live(host.session_id);
  if (!conn || !conn->resumed) {
    // Offered when the device's channel resumes.
    if (pending_.size() >= kPendingLimit) pending_.erase(pending_.begin());
    pending_[host.connection_id] = host.session_id;
    return;
  }
  Info& inf = info(host.session_id);
  send(conn, dc::kHostRelayOpen, encoded(device_wire::Offer{host.connection_id, host.ticket, host.expires_at}), inf);
  inf.view.offers++;
  offered_.insert(host.connection_id);
  offered_order_.push_back(host.connection_id);
  while (offered_order_.size() > kOfferedLimit) {
    offered_.erase(offered_order_.front());
    offered_order_.pop_front();
  }
}

void DeviceChannels::technicianWaiting(const RelayAdmission& admission) {
  if (admission.role != kRoleTechnician || !device(admission.session_id)) return;
  const Ticket* host = state_.UnusedTicket(admission.connection_id, kRoleHost);
  if (!host) return;
  offerHost(*host);
}

void DeviceChannels::offerPending(const std::shared_ptr<Conn>& conn) {
  const Time now = clock_();
  std::vector<Ticket> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second != conn->device_id) {
      ++it;
      continue;
    }
    if (const Ticket* t = state_.UnusedTicket(it->first, kRoleHost); t && now.Before(t->expires_at)) due.push_back(*t);
    it = pending_.erase(it);
  }
  for (Ticket& t : due) {
    offerHost(t);
    SecureWipe(t.ticket);
  }
}

Result<DeviceGrantAnswer> DeviceChannels::PushGrant(const DeviceGrantRequest& request) {
  ConnPtr conn = live(request.device_id);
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
  send(conn, dc::kAccessAuthorize, std::move(body), info(request.device_id));
  return answer;
}

Error DeviceChannels::PushRevocation(std::string_view device_id, std::string lease_id, std::string grant_id,
                                     std::string reason, bool whole_device) {
  ConnPtr conn = live(device_id);
  if (!conn) return Errorf("device %q has no open device channel", device_id);
  if (whole_device) {
    send(conn, dc::kDeviceRevoke, encoded(dc::DeviceRevoke{std::move(reason)}), info(device_id));
  } else {
    dc::Revoke revoke{std::move(lease_id), std::move(grant_id), std::move(reason)};
    send(conn, dc::kAccessRevoke, encoded(revoke), info(device_id));
  }
  return {};
}

Error DeviceChannels::Push(std::string_view device_id, std::string_view type, json::RawValue payload,
                           std::optional<int> version, std::string message_id) {
  ConnPtr conn = live(device_id);
  if (!conn) return Errorf("device %q has no open device channel", device_id);
  if (type.empty()) return Errorf("type is required");
  json::Value m = json::Value::Object{};
  m["version"] = version.value_or(dc::kVersion);
  m["type"] = type;
  m["message_id"] = message_id.empty() ? NewUUID() : message_id;
  m["sent_at"] = FormatRFC3339Nano(clock_());
  Result<std::string> text = json::Encode(m);
  if (!text) return text.error();
  if (!payload.empty()) {
    text->pop_back();  // "}": the payload goes in as given
    text->append(",\"payload\":").append(payload.Text()).append("}");
  }
  if (conn->closing || !conn->out.TrySend(Out{std::move(*text), 0, {}})) return Errorf("device %q channel is busy", device_id);
  keepLatest(info(device_id).view.sent, std::string(type));
  return {};
}

Result<TicketPair> DeviceChannels::Tickets(std::string_view device_id, const TicketOptions& options, bool offer_now) {
  const EnrolledDevice* dev = device(device_id);
  if (!dev) return Errorf("unknown device %q", device_id);
  if (!info(device_id).view.accepted) return Errorf("device %q credential is rejected", device_id);
  if (offer_now) {
    ConnPtr conn = live(device_id);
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
  Info& inf = info(device_id);
  inf.view.accepted = accepted;
  if (!accepted) {
    state_.SetRelayDevice(device_id, {});
    if (ConnPtr conn = live(device_id)) {
      inf.view.last_error = "credential rejected";
      enqueueClose(conn, net::kClosePolicyViolation, "credential rejected");
    }
  }
  return {};
}

Error DeviceChannels::Configure(std::string_view device_id, std::optional<bool> answer_resume,
                                std::optional<bool> health_ack) {
  if (!device(device_id)) return Errorf("unknown device %q", device_id);
  Info& inf = info(device_id);
  if (answer_resume) inf.view.answer_resume = *answer_resume;
  if (health_ack) inf.view.health_ack = *health_ack;
  return {};
}

Error DeviceChannels::Refuse(int status, int count) {
  if (status < 400 || status > 599) return Errorf("status must be an HTTP error status (400-599)");
  count = std::clamp(count, 1, kMaxRefusals);
  for (int i = 0; i < count && refusals_.size() < static_cast<std::size_t>(kMaxRefusals); ++i) refusals_.push_back(status);
  return {};
}

std::vector<DeviceChannelView> DeviceChannels::Views() const {
  std::vector<DeviceChannelView> out;
  for (const auto& [id, inf] : infos_) out.push_back(inf->view);
  return out;
}

void DeviceChannels::Shutdown() {
  for (auto& [id, inf] : infos_) {
    if (ConnPtr conn = inf->current.lock()) conn->ws->Abort();
  }
}

void AddDeviceChannelRoutes(Routes& routes, Routes& admin_routes, DeviceChannels& channels) {
  routes.WebSocket(std::string(kDeviceChannelPath), [&channels](const HttpRequest& r) { return channels.Upgrade(r); });

  admin_routes.Http("GET", std::string(kDeviceChannelsPath), [&channels](const HttpRequest&) {
    return jsonAnswer(200, device_wire::ChannelList{channels.Views()});
  });
  admin_routes.Http("POST", std::string(kDeviceGrantsPath), [&channels](const HttpRequest& r) {
    DeviceGrantRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    Result<DeviceGrantAnswer> grant = channels.PushGrant(req);
    if (!grant) return HttpAnswer::Failure(409, grant.error().Message());
    return jsonAnswer(201, device_wire::GrantAnswerView{grant->grant_id, grant->lease_id, grant->payload,
                                                        grant->signature});
  });
  admin_routes.Http("POST", std::string(kDeviceRevocationsPath), [&channels](const HttpRequest& r) {
    device_wire::RevocationRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (Error err = channels.PushRevocation(req.device_id, req.lease_id, req.grant_id, req.reason, req.device)) {
      return HttpAnswer::Failure(409, err.Message());
    }
    return jsonAnswer(200, device_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceMessagesPath), [&channels](const HttpRequest& r) {
    device_wire::MessageRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (Error err = channels.Push(req.device_id, req.type, req.payload, req.version, req.message_id)) {
      return HttpAnswer::Failure(409, err.Message());
    }
    return jsonAnswer(200, device_wire::Ok{});
  });
  for (bool offer_now : {false, true}) {
    const std::string path(offer_now ? kDeviceOffersPath : kDeviceTicketsPath);
    admin_routes.Http("POST", path, [&channels, offer_now](const HttpRequest& r) {
      device_wire::TicketsRequest req;
      if (auto bad = decodeBody(r, req)) return *bad;
      TicketOptions options;
      options.ttl_seconds = req.ttl_seconds;
      Result<TicketPair> pair = channels.Tickets(req.device_id, options, offer_now);
      if (!pair) return HttpAnswer::Failure(409, pair.error().Message());
      device_wire::TicketsAnswer out{
          pair->connection_id, req.device_id,
          device_wire::TicketView{pair->host.connection_id, pair->host.ticket, pair->host.expires_at},
          device_wire::TicketView{pair->technician.connection_id, pair->technician.ticket,
                                  pair->technician.expires_at}};
      return jsonAnswer(201, out);
    });
  }
  admin_routes.Http("POST", std::string(kDeviceCredentialsPath), [&channels](const HttpRequest& r) {
    device_wire::CredentialRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (!req.accepted) return HttpAnswer::Failure(400, "accepted (true or false) is required");
    if (Error err = channels.SetAccepted(req.device_id, *req.accepted)) return HttpAnswer::Failure(404, err.Message());
    return jsonAnswer(200, device_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceSettingsPath), [&channels](const HttpRequest& r) {
    device_wire::SettingsRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (Error err = channels.Configure(req.device_id, req.answer_resume, req.health_ack)) {
      return HttpAnswer::Failure(404, err.Message());
    }
    return jsonAnswer(200, device_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kDeviceRefusalsPath), [&channels](const HttpRequest& r) {
    device_wire::RefusalRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (Error err = channels.Refuse(req.status, req.count)) return HttpAnswer::Failure(400, err.Message());
    return jsonAnswer(200, device_wire::Ok{});
  });
}

Result<bool> DeviceAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                const std::set<std::string>& switches, AdminRequest& out) {
  auto get = [&](const std::string& name) -> std::optional<std::string> {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  };
  json::Value body = json::Value::Object{};
  Error bad;
  auto text = [&](const std::string& flag, const std::string& key, bool required = false) {
    std::optional<std::string> v = get(flag);
    if (!v && required && !bad) bad = Errorf("%s is required", flag);
    if (v) body[key] = *v;
  };
  auto number = [&](const std::string& flag, const std::string& key, bool required = false) {
    std::optional<std::string> v = get(flag);
    if (!v && required && !bad) bad = Errorf("%s is required", flag);
    if (!v || bad) return;
    std::optional<std::int64_t> n = parseInt(*v);
    if (!n) {
      bad = Errorf("%s: invalid number %q", flag, *v);
      return;
    }
    body[key] = *n;
  };
  auto onOff = [&](const std::string& flag, const std::string& key, bool required = false) {
    std::optional<std::string> v = get(flag);
    if (!v) {
      if (required && !bad) bad = Errorf("%s is required", flag);
      return;
    }
    if (*v != "on" && *v != "off") {
      if (!bad) bad = Errorf("%s must be on or off", flag);
      return;
    }
    body[key] = *v == "on";
  };
  auto payload = [&](bool required = false) {
    std::optional<std::string> v = get("--payload");
    if (!v) {
      if (required && !bad) bad = Errorf("--payload is required");
      return;
    }
    json::Value parsed;
    if (Error err = json::Decode(*v, parsed)) {
      if (!bad) bad = Errorf("--payload: %w", err);
      return;
    }
    body["payload"] = std::move(parsed);
  };
  auto device = [&] { text("--device", "device_id", true); };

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
      body["ssh_public_key"] = readKeyArgument(*key);
    } else if (!bad) {
      bad = Errorf("--tech-key is required");
    }
    number("--lifetime", "lifetime_seconds");
    number("--not-before-in", "not_before_in_seconds");
    text("--lease", "lease_id");
    text("--grant", "grant_id");
    text("--fault", "fault");
  } else if (command == "device-revoke") {
    out.path = std::string(kDeviceRevocationsPath);
    device();
    text("--lease", "lease_id");
    text("--grant", "grant_id");
    text("--reason", "reason");
    if (switches.contains("--whole-device")) body["device"] = true;
  } else if (command == "device-send" || command == "device-update" || command == "device-health-ack" ||
             command == "device-protocol-error") {
    out.path = std::string(kDeviceMessagesPath);
    device();
    if (command == "device-send") {
      text("--type", "type", true);
      payload();
      number("--version", "version");
      text("--message-id", "message_id");
    } else if (command == "device-update") {
      body["type"] = std::string(devicechannel::kHostUpdateNotice);
      payload(true);
    } else if (command == "device-health-ack") {
      body["type"] = std::string(devicechannel::kHostHealthAck);
      devicechannel::HealthAck ack{get("--release-id").value_or(""), get("--version").value_or(""),
                                   get("--issuer-proof").value_or("")};
      Result<std::string> encodedAck = json::Encode(ack);
      if (!encodedAck) return encodedAck.error();
      json::Value parsed;
      if (Error err = json::Decode(*encodedAck, parsed)) return err;
      body["payload"] = std::move(parsed);
    } else {
      body["type"] = std::string(devicechannel::kProtocolError);
      payload();
    }
  } else if (command == "device-relay-tickets" || command == "device-offer") {
    out.path = std::string(command == "device-offer" ? kDeviceOffersPath : kDeviceTicketsPath);
    device();
    number("--ttl", "ttl_seconds");
  } else if (command == "device-credential") {
    out.path = std::string(kDeviceCredentialsPath);
    device();
    onOff("--accept", "accepted", true);
  } else if (command == "device-settings") {
    out.path = std::string(kDeviceSettingsPath);
    device();
    onOff("--answer-resume", "answer_resume");
    onOff("--health-ack", "health_ack");
  } else if (command == "device-refuse") {
    out.path = std::string(kDeviceRefusalsPath);
    number("--status", "status", true);
    number("--count", "count");
  } else {
    return false;
  }
  if (bad) return bad;
  Result<std::string> encodedBody = json::Encode(body);
  if (!encodedBody) return encodedBody.error();
  out.body = std::move(*encodedBody);
  return true;
}

}  // namespace vexil::devbridge
