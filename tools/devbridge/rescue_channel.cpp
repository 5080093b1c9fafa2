#include "tools/devbridge/rescue_channel.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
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
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 1 << 20;
constexpr std::size_t kOutgoingLimit = 1024;
constexpr std::size_t kHeartbeatIdsKept = 32;
constexpr std::size_t kHostKeyLimit = 8192;
constexpr std::size_t kPendingLimit = 1024;
constexpr std::size_t kOfferedLimit = 4096;
constexpr int kMaxBogusOffers = 64;
constexpr int kMaxRefusals = 16;
constexpr auto kWriterDrain = std::chrono::seconds(10);
// Bogus offers look current to the Host (which refuses tickets valid for more than 65 s).
constexpr auto kBogusOfferLifetime = std::chrono::seconds(60);

constexpr std::string_view kResume = "rescue.resume";
constexpr std::string_view kHeartbeat = "rescue.heartbeat";
constexpr std::string_view kResumed = "rescue.resumed";
constexpr std::string_view kHeartbeatAck = "rescue.heartbeat_ack";
constexpr std::string_view kRevoked = "rescue.revoked";
constexpr std::string_view kRelayOpen = "host.relay_open";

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

}  // namespace

struct RescueChannels::Conn {
  Conn(asio::any_io_executor ex, std::string sid, std::shared_ptr<WsConn> c)
      : session_id(std::move(sid)), ws(std::move(c)), out(ex, kOutgoingLimit) {}
  std::string session_id;
  std::shared_ptr<WsConn> ws;
  Channel<Out> out;
  bool resumed = false;
  bool closing = false;  // a close is queued: nothing more is sent
};

struct RescueChannels::Info {
  RescueChannelView view;
  std::weak_ptr<Conn> current;
};

namespace {

using ConnPtr = std::shared_ptr<RescueChannels::Conn>;

template <class Payload>
void enqueue(const ConnPtr& conn, std::string_view type, const Payload& payload, Time now) {
  if (conn->closing) return;
  Result<devicechannel::Message> m = devicechannel::New(type, NewUUID(), payload, now);
  if (!m) return;
  Result<std::string> text = json::Encode(*m);
  if (!text) return;
  (void)conn->out.TrySend(Out{std::move(*text), 0, {}});
}

void enqueueBare(const ConnPtr& conn, std::string_view type, Time now) {
  if (conn->closing) return;
  Result<devicechannel::Message> m = devicechannel::New(type, NewUUID(), now);
  if (!m) return;
  Result<std::string> text = json::Encode(*m);
  if (!text) return;
  (void)conn->out.TrySend(Out{std::move(*text), 0, {}});
}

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

std::optional<std::int64_t> parseInt(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

RescueChannels::RescueChannels(asio::any_io_executor executor, BridgeState& state, Clock clock)
    : executor_(std::move(executor)), state_(state), clock_(std::move(clock)) {
  state_.OnRelayAdmitted([this](const RelayAdmission& admission) { technicianWaiting(admission); });
  state_.OnSessionEnded([this](const std::string& id) {
    auto it = infos_.find(id);
    if (it == infos_.end()) return;
    if (ConnPtr conn = it->second->current.lock()) {
      it->second->view.last_error = "session ended";
      enqueueClose(conn, net::kClosePolicyViolation, "session ended");
    }
  });
}

RescueChannels::~RescueChannels() { Shutdown(); }

RescueChannels::Info& RescueChannels::info(std::string_view session_id) {
  auto it = infos_.find(session_id);
  if (it == infos_.end()) {
    auto fresh = std::make_unique<Info>();
    fresh->view.session_id = std::string(session_id);
    it = infos_.emplace(std::string(session_id), std::move(fresh)).first;
  }
  return *it->second;
}

std::shared_ptr<RescueChannels::Conn> RescueChannels::live(std::string_view session_id) const {
  auto it = infos_.find(session_id);
  if (it == infos_.end()) return nullptr;
  ConnPtr conn = it->second->current.lock();
  if (!conn || conn->closing) return nullptr;
  return conn;
}

WsDecision RescueChannels::Upgrade(const HttpRequest& request) {
  WsDecision d;
  if (!refusals_.empty()) {
    const int status = refusals_.front();
    refusals_.pop_front();
    d.refuse = HttpAnswer::Failure(status, "injected refusal");
    return d;
  }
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
    return run(std::make_shared<Conn>(executor_, id, std::move(ws)));
  };
  return d;
}

asio::awaitable<void> RescueChannels::run(std::shared_ptr<Conn> conn) {
  const std::string sid = conn->session_id;
  {
    Info& inf = info(sid);
    if (ConnPtr old = inf.current.lock()) enqueueClose(old, net::kCloseGoingAway, "replaced by a newer channel");
    inf.current = conn;
    inf.view.connected = true;
    inf.view.resumed = false;
    inf.view.connections++;
    state_.SetHostChannel(sid, true);
  }

  auto [written, writerDone] = WithCancel(Context::Background());
  asio::co_spawn(executor_, writer(conn, writerDone), asio::detached);

  for (;;) {
    Result<net::Message> m = co_await conn->ws->Read();
    if (!m) break;
    if (m->type != net::MessageType::Text) {
      info(sid).view.last_error = "binary message";
      enqueueClose(conn, net::kCloseUnsupportedData, "text messages only");
    } else if (m->data.size() > kMessageLimit) {
      info(sid).view.last_error = "message too big";
      enqueueClose(conn, net::kCloseMessageTooBig, "message too big");
    } else {
      handle(conn, m->data);
    }
    if (conn->closing) break;
  }

  conn->out.Close();
  asio::steady_timer drain(executor_, kWriterDrain);
  co_await (written.Wait() || drain.async_wait(kTok));

  Info& inf = info(sid);
  ConnPtr current = inf.current.lock();
  if (!current || current == conn) {
    inf.current.reset();
    inf.view.connected = false;
    inf.view.resumed = false;
    state_.SetHostChannel(sid, false);
  }
}

void RescueChannels::handle(const std::shared_ptr<Conn>& conn, std::string_view text) {
  Info& inf = info(conn->session_id);
  auto fail = [&](std::uint16_t code, std::string reason) {
    inf.view.last_error = reason;
    enqueueClose(conn, code, std::move(reason));
  };
  devicechannel::Message m;
  if (json::Decode(text, m) || m.version != devicechannel::kVersion || m.message_id.empty() || m.sent_at.IsZero()) {
    return fail(net::kCloseProtocolError, "invalid envelope");
  }
  const Time now = clock_();
  if (m.type == kResume) {
    rescue_wire::Resume resume;
    if (json::Decode(m.payload.Text(), resume) || resume.session_id != conn->session_id) {
      return fail(net::kCloseProtocolError, "resume names another session");
    }
    if (resume.host_ssh_public_key.size() > kHostKeyLimit) return fail(net::kCloseProtocolError, "host key too long");
    conn->resumed = true;
    inf.view.resumed = true;
    inf.view.resumes++;
    inf.view.host_ssh_public_key = resume.host_ssh_public_key;
    if (inf.view.confirm) enqueue(conn, kResumed, rescue_wire::SessionRef{conn->session_id}, now);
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
  if (offered_.contains(host.connection_id)) return;
  ConnPtr conn = live(host.session_id);
  if (!conn || !conn->resumed) {
    // Offered when the Host's channel resumes.
    if (pending_.size() >= kPendingLimit) pending_.erase(pending_.begin());
    pending_[host.connection_id] = host.session_id;
    return;
  }
  enqueue(conn, kRelayOpen, rescue_wire::Offer{host.connection_id, host.ticket, host.expires_at}, clock_());
  info(host.session_id).view.offers++;
  offered_.insert(host.connection_id);
  offered_order_.push_back(host.connection_id);
  while (offered_order_.size() > kOfferedLimit) {
    offered_.erase(offered_order_.front());
    offered_order_.pop_front();
  }
}

void RescueChannels::technicianWaiting(const RelayAdmission& admission) {
  if (admission.role != kRoleTechnician) return;
  const Ticket* host = state_.UnusedTicket(admission.connection_id, kRoleHost);
  if (!host) return;  // the host side is already there, or was joined by a host target
  offerHost(*host);
}

void RescueChannels::offerPending(const std::shared_ptr<Conn>& conn) {
  const Time now = clock_();
  std::vector<Ticket> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second != conn->session_id) {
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

Result<TicketPair> RescueChannels::OfferNew(std::string_view session_id, const TicketOptions& options) {
  ConnPtr conn = live(session_id);
  if (!conn || !conn->resumed) return Errorf("session %q has no resumed Rescue channel", session_id);
  Result<TicketPair> pair = state_.CreateTickets(session_id, options, clock_());
  if (!pair) return pair.error();
  offerHost(pair->host);
  return pair;
}

Error RescueChannels::Act(std::string_view session_id, std::string_view action, int count) {
  ConnPtr conn = live(session_id);
  if (!conn) return Errorf("session %q has no open Rescue channel", session_id);
  const Time now = clock_();
  if (action == kActionRevoke) {
    enqueueBare(conn, kRevoked, now);
  } else if (action == kActionClosePolicy) {
    info(session_id).view.last_error = "closed by the admin";
    enqueueClose(conn, net::kClosePolicyViolation, "session revoked");
  } else if (action == kActionUnknownMessage) {
    enqueueBare(conn, kUnknownRescueType, now);
  } else if (action == kActionResumedOther) {
    std::string other = NewUUID();
    while (other == conn->session_id) other = NewUUID();
    enqueue(conn, kResumed, rescue_wire::SessionRef{other}, now);
  } else if (action == kActionBogusOffers) {
    count = std::clamp(count, 1, kMaxBogusOffers);
    for (int i = 0; i < count; ++i) {
      enqueue(conn, kRelayOpen, rescue_wire::Offer{NewUUID(), NewUUID(), now.Add(kBogusOfferLifetime)}, now);
      info(session_id).view.offers++;
    }
  } else {
    return Errorf("unknown action %q", action);
  }
  return {};
}

Error RescueChannels::Refuse(int status, int count) {
  if (status < 400 || status > 599) return Errorf("status must be an HTTP error status (400-599)");
  count = std::clamp(count, 1, kMaxRefusals);
  for (int i = 0; i < count && refusals_.size() < static_cast<std::size_t>(kMaxRefusals); ++i) refusals_.push_back(status);
  return {};
}

Error RescueChannels::SetConfirm(std::string_view session_id, bool confirm) {
  if (!state_.FindSession(session_id)) return Errorf("unknown session %q", session_id);
  info(session_id).view.confirm = confirm;
  return {};
}

std::vector<RescueChannelView> RescueChannels::Views() const {
  std::vector<RescueChannelView> out;
  for (const auto& [id, inf] : infos_) out.push_back(inf->view);
  return out;
}

void RescueChannels::Shutdown() {
  for (auto& [id, inf] : infos_) {
    if (ConnPtr conn = inf->current.lock()) conn->ws->Abort();
  }
}

void AddRescueChannelRoutes(Routes& routes, Routes& admin_routes, RescueChannels& channels) {
  routes.WebSocket(std::string(kRescueChannelPath), [&channels](const HttpRequest& r) { return channels.Upgrade(r); });

  admin_routes.Http("GET", std::string(kRescueChannelsPath), [&channels](const HttpRequest&) {
    return jsonAnswer(200, rescue_wire::ChannelList{channels.Views()});
  });
  admin_routes.Http("POST", std::string(kRescueOffersPath), [&channels](const HttpRequest& r) {
    rescue_wire::OfferRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    TicketOptions options;
    options.ttl_seconds = req.ttl_seconds;
    Result<TicketPair> pair = channels.OfferNew(req.session_id, options);
    if (!pair) return HttpAnswer::Failure(409, pair.error().Message());
    rescue_wire::OfferAnswer out{
        pair->connection_id, req.session_id,
        rescue_wire::TicketView{pair->host.connection_id, pair->host.ticket, pair->host.expires_at},
        rescue_wire::TicketView{pair->technician.connection_id, pair->technician.ticket, pair->technician.expires_at}};
    return jsonAnswer(201, out);
  });
  admin_routes.Http("POST", std::string(kRescueActionsPath), [&channels](const HttpRequest& r) {
    rescue_wire::ActionRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (Error err = channels.Act(req.session_id, req.action, req.count)) return HttpAnswer::Failure(409, err.Message());
    return jsonAnswer(200, rescue_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kRescueRefusalsPath), [&channels](const HttpRequest& r) {
    rescue_wire::RefusalRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (Error err = channels.Refuse(req.status, req.count)) return HttpAnswer::Failure(400, err.Message());
    return jsonAnswer(200, rescue_wire::Ok{});
  });
  admin_routes.Http("POST", std::string(kRescueConfirmPath), [&channels](const HttpRequest& r) {
    rescue_wire::ConfirmRequest req;
    if (auto bad = decodeBody(r, req)) return *bad;
    if (!req.confirm) return HttpAnswer::Failure(400, "confirm (true or false) is required");
    if (Error err = channels.SetConfirm(req.session_id, *req.confirm)) return HttpAnswer::Failure(404, err.Message());
    return jsonAnswer(200, rescue_wire::Ok{});
  });
}

Result<bool> RescueAdminRequest(std::string_view command, const std::map<std::string, std::string>& flags,
                                AdminRequest& out) {
  auto get = [&](const std::string& name) -> std::optional<std::string> {
    auto it = flags.find(name);
    if (it == flags.end()) return std::nullopt;
    return it->second;
  };
  json::Value body = json::Value::Object{};
  Error bad;
  auto number = [&](const std::string& flag, const std::string& key) {
    std::optional<std::string> v = get(flag);
    if (!v || bad) return;
    std::optional<std::int64_t> n = parseInt(*v);
    if (!n) {
      bad = Errorf("%s: invalid number %q", flag, *v);
      return;
    }
    body[key] = *n;
  };
  auto session = [&] {
    std::optional<std::string> s = get("--session");
    if (!s && !bad) bad = Errorf("--session is required");
    if (s) body["session_id"] = *s;
  };

  out = AdminRequest{};
  out.method = "POST";
  if (command == "rescue-channels") {
    out.method = "GET";
    out.path = std::string(kRescueChannelsPath);
    return true;
  }
  if (command == "rescue-offer") {
    out.path = std::string(kRescueOffersPath);
    session();
    number("--ttl", "ttl_seconds");
  } else if (command == "rescue-action") {
    out.path = std::string(kRescueActionsPath);
    session();
    std::optional<std::string> action = get("--action");
    if (!action && !bad) bad = Errorf("--action is required");
    if (action) body["action"] = *action;
    number("--count", "count");
  } else if (command == "rescue-refuse") {
    out.path = std::string(kRescueRefusalsPath);
    if (!get("--status")) return Errorf("--status is required");
    number("--status", "status");
    number("--count", "count");
  } else if (command == "rescue-confirm") {
    out.path = std::string(kRescueConfirmPath);
    session();
    std::optional<std::string> confirm = get("--confirm");
    if (confirm == "on") {
      body["confirm"] = true;
    } else if (confirm == "off") {
      body["confirm"] = false;
    } else if (!bad) {
      bad = Errorf("--confirm must be on or off");
    }
  } else {
    return false;
  }
  if (bad) return bad;
  Result<std::string> text = json::Encode(body);
  if (!text) return text.error();
  out.body = std::move(*text);
  return true;
}

}  // namespace vexil::devbridge
