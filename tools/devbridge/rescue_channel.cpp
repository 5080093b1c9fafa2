#include "tools/devbridge/rescue_channel.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "devicechannel/message.hpp"

namespace vexil::devbridge::rescue_wire {

struct Resume {
  std::string session_id;
  std::string host_ssh_public_key;
};
struct SessionRef {
  std::string session_id;
};
struct Offer {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};

// Admin records.
struct OfferRequest {
  std::string session_id;
  std::optional<std::int64_t> ttl_seconds;
};
struct TicketView {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};
struct OfferAnswer {
  std::string connection_id;
  std::string session_id;
  TicketView host;
  TicketView technician;
};
struct ActionRequest {
  std::string session_id;
  std::string action;
  int count = 1;
};
struct RefusalRequest {
  int status = 0;
  int count = 1;
};
struct ConfirmRequest {
  std::string session_id;
  std::optional<bool> confirm;
};
struct ChannelList {
  std::vector<RescueChannelView> channels;
};
struct Ok {
  bool ok = true;
};

}  // namespace vexil::devbridge::rescue_wire

namespace vexil::json {
using namespace vexil::devbridge;
using namespace vexil::devbridge::rescue_wire;
template <>
inline constexpr auto kFields<Resume> =
    Fields(Field("session_id", &Resume::session_id), Field("host_ssh_public_key", &Resume::host_ssh_public_key));
template <>
inline constexpr auto kFields<SessionRef> = Fields(Field("session_id", &SessionRef::session_id));
template <>
inline constexpr auto kFields<rescue_wire::Offer> =
    Fields(Field("connection_id", &rescue_wire::Offer::connection_id), Field("ticket", &rescue_wire::Offer::ticket),
           Field("expires_at", &rescue_wire::Offer::expires_at));
template <>
inline constexpr auto kFields<OfferRequest> =
    Fields(Field("session_id", &OfferRequest::session_id), Field("ttl_seconds", &OfferRequest::ttl_seconds));
template <>
inline constexpr auto kFields<rescue_wire::TicketView> =
    Fields(Field("connection_id", &rescue_wire::TicketView::connection_id),
           Field("ticket", &rescue_wire::TicketView::ticket), Field("expires_at", &rescue_wire::TicketView::expires_at));
template <>
inline constexpr auto kFields<OfferAnswer> =
    Fields(Field("connection_id", &OfferAnswer::connection_id), Field("session_id", &OfferAnswer::session_id),
           Field("host", &OfferAnswer::host), Field("technician", &OfferAnswer::technician));
template <>
inline constexpr auto kFields<ActionRequest> =
    Fields(Field("session_id", &ActionRequest::session_id), Field("action", &ActionRequest::action),
           Field("count", &ActionRequest::count));
template <>
inline constexpr auto kFields<RefusalRequest> =
    Fields(Field("status", &RefusalRequest::status), Field("count", &RefusalRequest::count));
template <>
inline constexpr auto kFields<ConfirmRequest> =
    Fields(Field("session_id", &ConfirmRequest::session_id), Field("confirm", &ConfirmRequest::confirm));
template <>
inline constexpr auto kFields<RescueChannelView> = Fields(
    Field("session_id", &RescueChannelView::session_id), Field("connected", &RescueChannelView::connected),
    Field("resumed", &RescueChannelView::resumed), Field("confirm", &RescueChannelView::confirm),
    Field("connections", &RescueChannelView::connections), Field("resumes", &RescueChannelView::resumes),
    Field("heartbeats", &RescueChannelView::heartbeats), Field("heartbeat_ids", &RescueChannelView::heartbeat_ids),
    Field("host_ssh_public_key", &RescueChannelView::host_ssh_public_key),
    Field("offers", &RescueChannelView::offers), Field("last_error", &RescueChannelView::last_error));
template <>
inline constexpr auto kFields<ChannelList> = Fields(Field("channels", &ChannelList::channels));
template <>
inline constexpr auto kFields<rescue_wire::Ok> = Fields(Field("ok", &rescue_wire::Ok::ok));
}  // namespace vexil::json

namespace vexil::devbridge {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kHeartbeatIdsKept = 32;
constexpr std::size_t kHostKeyLimit = 8192;
constexpr int kMaxBogusOffers = 64;
// Bogus offers look current to the Host (which refuses tickets valid for more than 65 s).
constexpr auto kBogusOfferLifetime = std::chrono::seconds(60);

constexpr std::string_view kResume = "rescue.resume";
constexpr std::string_view kHeartbeat = "rescue.heartbeat";
constexpr std::string_view kResumed = "rescue.resumed";
constexpr std::string_view kHeartbeatAck = "rescue.heartbeat_ack";
constexpr std::string_view kRevoked = "rescue.revoked";
constexpr std::string_view kRelayOpen = "host.relay_open";

using ConnPtr = std::shared_ptr<WsChannelConn>;

template <class Payload>
void enqueue(const ConnPtr& conn, std::string_view type, const Payload& payload, Time now) {
  if (conn->Closing()) return;
  Result<devicechannel::Message> m = devicechannel::New(type, NewUUID(), payload, now);
  if (!m) return;
  Result<std::string> text = json::Encode(*m);
  if (!text) return;
  (void)conn->Send(std::move(*text));
}

void enqueueBare(const ConnPtr& conn, std::string_view type, Time now) {
  if (conn->Closing()) return;
  Result<devicechannel::Message> m = devicechannel::New(type, NewUUID(), now);
  if (!m) return;
  Result<std::string> text = json::Encode(*m);
  if (!text) return;
  (void)conn->Send(std::move(*text));
}

}  // namespace

RescueChannels::RescueChannels(asio::any_io_executor executor, BridgeState& state, Clock clock)
    : executor_(std::move(executor)), state_(state), clock_(std::move(clock)) {
  state_.OnRelayAdmitted([this](const RelayAdmission& admission) { technicianWaiting(admission); });
  state_.OnSessionEnded([this](const std::string& id) {
    if (ConnPtr conn = channels_.Current(id)) {
      channels_.Get(id).view.last_error = "session ended";
      conn->Close(net::kClosePolicyViolation, "session ended");
    }
  });
}

RescueChannels::~RescueChannels() { Shutdown(); }

WsDecision RescueChannels::Upgrade(const HttpRequest& request) {
  WsDecision d;
  if ((d.refuse = refusals_.Next())) return d;
  const std::string authorization = request.headers.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  const Session* session = nullptr;
  if (authorization.starts_with(kBearer)) {
    session = state_.FindSessionByCredential(std::string_view(authorization).substr(kBearer.size()));
  }
  if (!session) {
    d.refuse = HttpAnswer::Failure(401, "host credential is not valid");
    return d;
  }
  if (session->ended || !clock_().Before(session->expires_at)) {
    d.refuse = HttpAnswer::Failure(410, "session has ended");
    return d;
  }
  d.run = [this, id = session->id](std::shared_ptr<WsConn> ws) {
    return run(std::make_shared<WsChannelConn>(executor_, id, std::move(ws)));
  };
  return d;
}

asio::awaitable<void> RescueChannels::run(std::shared_ptr<WsChannelConn> conn) {
  const std::string sid = conn->id;
  channels_.Attach(conn);
  state_.SetHostChannel(sid, true);
  co_await conn->Serve([this, &conn](std::string_view text) { handle(conn, text); },
                       [this, &sid](std::string why) { channels_.Get(sid).view.last_error = std::move(why); });
  if (channels_.Detach(conn)) state_.SetHostChannel(sid, false);
}

void RescueChannels::handle(const std::shared_ptr<WsChannelConn>& conn, std::string_view text) {
  auto& inf = channels_.Get(conn->id);
  auto fail = [&](std::uint16_t code, std::string reason) {
    inf.view.last_error = reason;
    conn->Close(code, std::move(reason));
  };
  devicechannel::Message m;
  if (json::Decode(text, m) || m.version != devicechannel::kVersion || m.message_id.empty() || m.sent_at.IsZero()) {
    return fail(net::kCloseProtocolError, "invalid envelope");
  }
  const Time now = clock_();
  if (m.type == kResume) {
    rescue_wire::Resume resume;
    if (json::Decode(m.payload.Text(), resume) || resume.session_id != conn->id) {
      return fail(net::kCloseProtocolError, "resume names another session");
    }
    if (resume.host_ssh_public_key.size() > kHostKeyLimit) return fail(net::kCloseProtocolError, "host key too long");
    conn->resumed = true;
    inf.view.resumed = true;
    inf.view.resumes++;
    inf.view.host_ssh_public_key = resume.host_ssh_public_key;
    if (inf.view.confirm) enqueue(conn, kResumed, rescue_wire::SessionRef{conn->id}, now);
    offerPending(conn);
  } else if (m.type == kHeartbeat) {
    if (!conn->resumed) return fail(net::kCloseProtocolError, "heartbeat before resume");
    inf.view.heartbeats++;
    inf.view.heartbeat_ids.push_back(m.message_id.substr(0, 256));
    if (inf.view.heartbeat_ids.size() > kHeartbeatIdsKept) inf.view.heartbeat_ids.erase(inf.view.heartbeat_ids.begin());
    enqueueBare(conn, kHeartbeatAck, now);
  } else {
    fail(net::kCloseProtocolError, "unexpected message type");
  }
}

void RescueChannels::offerHost(const Ticket& host) {
  if (offers_.Offered(host.connection_id)) return;
  ConnPtr conn = channels_.Live(host.session_id);
  if (!conn || !conn->resumed) return offers_.Defer(host);  // offered when the Host's channel resumes
  enqueue(conn, kRelayOpen, rescue_wire::Offer{host.connection_id, host.ticket, host.expires_at}, clock_());
  channels_.Get(host.session_id).view.offers++;
  offers_.MarkOffered(host.connection_id);
}

void RescueChannels::technicianWaiting(const RelayAdmission& admission) {
  if (admission.role != kRoleTechnician) return;
  const Ticket* host = state_.UnusedTicket(admission.connection_id, kRoleHost);
  if (!host) return;  // the host side is already there, or was joined by a host target
  offerHost(*host);
}

void RescueChannels::offerPending(const std::shared_ptr<WsChannelConn>& conn) {
  for (Ticket& t : offers_.TakeDue(conn->id, state_, clock_())) {
    offerHost(t);
    SecureWipe(t.ticket);
  }
}

Result<TicketPair> RescueChannels::OfferNew(std::string_view session_id, const TicketOptions& options) {
  ConnPtr conn = channels_.Live(session_id);
  if (!conn || !conn->resumed) return Errorf("session %q has no resumed Rescue channel", session_id);
  Result<TicketPair> pair = state_.CreateTickets(session_id, options, clock_());
  if (!pair) return pair.error();
  offerHost(pair->host);
  return pair;
}

Error RescueChannels::Act(std::string_view session_id, std::string_view action, int count) {
  ConnPtr conn = channels_.Live(session_id);
  if (!conn) return Errorf("session %q has no open Rescue channel", session_id);
  const Time now = clock_();
  if (action == kActionRevoke) {
    enqueueBare(conn, kRevoked, now);
  } else if (action == kActionClosePolicy) {
    channels_.Get(session_id).view.last_error = "closed by the admin";
    conn->Close(net::kClosePolicyViolation, "session revoked");
  } else if (action == kActionUnknownMessage) {
    enqueueBare(conn, kUnknownRescueType, now);
  } else if (action == kActionResumedOther) {
    std::string other = NewUUID();
    while (other == conn->id) other = NewUUID();
    enqueue(conn, kResumed, rescue_wire::SessionRef{other}, now);
  } else if (action == kActionBogusOffers) {
    count = std::clamp(count, 1, kMaxBogusOffers);
    for (int i = 0; i < count; ++i) {
      enqueue(conn, kRelayOpen, rescue_wire::Offer{NewUUID(), NewUUID(), now.Add(kBogusOfferLifetime)}, now);
      channels_.Get(session_id).view.offers++;
    }
  } else {
    return Errorf("unknown action %q", action);
  }
  return {};
}

Error RescueChannels::Refuse(int status, int count) { return refusals_.Add(status, count); }

Error RescueChannels::SetConfirm(std::string_view session_id, bool confirm) {
  if (!state_.FindSession(session_id)) return Errorf("unknown session %q", session_id);
  channels_.Get(session_id).view.confirm = confirm;
  return {};
}

std::vector<RescueChannelView> RescueChannels::Views() const { return channels_.Views(); }

void RescueChannels::Shutdown() { channels_.AbortAll(); }

void AddRescueChannelRoutes(Routes& routes, Routes& admin_routes, RescueChannels& channels) {
  routes.WebSocket(std::string(kRescueChannelPath), [&channels](const HttpRequest& r) { return channels.Upgrade(r); });

  admin_routes.Http("GET", std::string(kRescueChannelsPath), [&channels](const HttpRequest&) {
    return JsonAnswer(200, rescue_wire::ChannelList{channels.Views()});
  });
  admin_routes.Http("POST", std::string(kRescueOffersPath), [&channels](const HttpRequest& r) {
    rescue_wire::OfferRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    TicketOptions options;
    options.ttl_seconds = req.ttl_seconds;
    Result<TicketPair> pair = channels.OfferNew(req.session_id, options);
    if (!pair) return HttpAnswer::Failure(409, pair.error().Message());
    rescue_wire::OfferAnswer out{
        pair->connection_id, req.session_id,
        rescue_wire::TicketView{pair->host.connection_id, pair->host.ticket, pair->host.expires_at},
        rescue_wire::TicketView{pair->technician.connection_id, pair->technician.ticket, pair->technician.expires_at}};
    return JsonAnswer(201, out);
  });
  admin_routes.Http("POST", std::string(kRescueActionsPath), [&channels](const HttpRequest& r) {
    rescue_wire::ActionRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (Error err = channels.Act(req.session_id, req.action, req.count)) return HttpAnswer::Failure(409, err.Message());
    return JsonAnswer(200, rescue_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kRescueRefusalsPath), [&channels](const HttpRequest& r) {
    rescue_wire::RefusalRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (Error err = channels.Refuse(req.status, req.count)) return HttpAnswer::Failure(400, err.Message());
    return JsonAnswer(200, rescue_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kRescueConfirmPath), [&channels](const HttpRequest& r) {
    rescue_wire::ConfirmRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (!req.confirm) return HttpAnswer::Failure(400, "confirm (true or false) is required");
    if (Error err = channels.SetConfirm(req.session_id, *req.confirm)) return HttpAnswer::Failure(404, err.Message());
    return JsonAnswer(200, rescue_wire::Ok{});
  });
}

Result<bool> RescueAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                AdminRequest& out) {
  AdminBody body(flags);
  out = AdminRequest{};
  out.method = "POST";
  if (command == "rescue-channels") {
    out.method = "GET";
    out.path = std::string(kRescueChannelsPath);
    return true;
  }
  if (command == "rescue-offer") {
    out.path = std::string(kRescueOffersPath);
    body.Text("--session", "session_id", kRequired);
    body.Number("--ttl", "ttl_seconds");
  } else if (command == "rescue-action") {
    out.path = std::string(kRescueActionsPath);
    body.Text("--session", "session_id", kRequired);
    body.Text("--action", "action", kRequired);
    body.Number("--count", "count");
  } else if (command == "rescue-refuse") {
    out.path = std::string(kRescueRefusalsPath);
    body.Number("--status", "status", kRequired);
    body.Number("--count", "count");
  } else if (command == "rescue-confirm") {
    out.path = std::string(kRescueConfirmPath);
    body.Text("--session", "session_id", kRequired);
    if (!body.Get("--confirm")) body.Fail(Errorf("--confirm must be on or off"));
    body.OnOff("--confirm", "confirm");
  } else {
    return false;
  }
  return body.Finish(out);
}

}  // namespace vexil::devbridge
