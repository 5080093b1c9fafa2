#include "tools/devbridge/endpoints.hpp"

#include <optional>

#include "base/build_settings.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"

namespace vexil::devbridge {

// ---- wire records ---------------------------------------------------------------------

struct RedeemRequest {
  std::string code;
  std::string platform;
};
struct RedeemAnswer {
  std::string capsule;
  Time expires_at;
};
struct CreateCodeRequest {
  std::string technician_key;
  std::optional<Time> expires_at;
  std::optional<std::int64_t> expires_in_seconds;
  std::string code;
};
struct CreateCodeAnswer {
  std::string code;
  std::string session_code;
  std::string session_id;
  std::string host_credential;
  std::string capsule;
  Time expires_at;
  std::string bridge_url;
};
struct SessionRequest {
  std::string session_id;
};
struct SessionView {
  std::string session_id;
  std::string session_code;
  std::string code;
  Time expires_at;
  bool ended = false;
};
struct SessionList {
  std::vector<SessionView> sessions;
};
struct TicketsRequest {
  std::string session_id;
  bool expired = false;
  std::optional<std::int64_t> ttl_seconds;
};
// The same form as a relay offer.
struct TicketView {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};
struct TicketsAnswer {
  std::string connection_id;
  std::string session_id;
  TicketView host;
  TicketView technician;
};
struct FaultRequest {
  std::string endpoint;
  int count = 1;
  int status = 0;
  std::string location;
  std::int64_t delay_ms = 0;
  bool oversized = false;
  bool blank_capsule = false;
  bool tampered_capsule = false;
};
struct RedemptionView {
  std::string code;
  std::string platform;
  std::string user_agent;
  std::string content_type;
  int status = 0;
};
struct RedemptionList {
  std::vector<RedemptionView> redemptions;
};
struct Health {
  bool ok = true;
  std::string bridge_url;
};

}  // namespace vexil::devbridge

namespace vexil::json {
using namespace vexil::devbridge;
template <>
inline constexpr auto kFields<RedeemRequest> =
    Fields(Field("code", &RedeemRequest::code), Field("platform", &RedeemRequest::platform));
template <>
inline constexpr auto kFields<RedeemAnswer> =
    Fields(Field("capsule", &RedeemAnswer::capsule), Field("expires_at", &RedeemAnswer::expires_at));
template <>
inline constexpr auto kFields<CreateCodeRequest> = Fields(
    Field("technician_key", &CreateCodeRequest::technician_key), Field("expires_at", &CreateCodeRequest::expires_at),
    Field("expires_in_seconds", &CreateCodeRequest::expires_in_seconds), Field("code", &CreateCodeRequest::code));
template <>
inline constexpr auto kFields<CreateCodeAnswer> = Fields(
    Field("code", &CreateCodeAnswer::code), Field("session_code", &CreateCodeAnswer::session_code),
    Field("session_id", &CreateCodeAnswer::session_id), Field("host_credential", &CreateCodeAnswer::host_credential),
    Field("capsule", &CreateCodeAnswer::capsule), Field("expires_at", &CreateCodeAnswer::expires_at),
    Field("bridge_url", &CreateCodeAnswer::bridge_url));
template <>
inline constexpr auto kFields<SessionRequest> = Fields(Field("session_id", &SessionRequest::session_id));
template <>
inline constexpr auto kFields<SessionView> =
    Fields(Field("session_id", &SessionView::session_id), Field("session_code", &SessionView::session_code),
           Field("code", &SessionView::code), Field("expires_at", &SessionView::expires_at),
           Field("ended", &SessionView::ended));
template <>
inline constexpr auto kFields<SessionList> = Fields(Field("sessions", &SessionList::sessions));
template <>
inline constexpr auto kFields<TicketsRequest> =
    Fields(Field("session_id", &TicketsRequest::session_id), Field("expired", &TicketsRequest::expired),
           Field("ttl_seconds", &TicketsRequest::ttl_seconds));
template <>
inline constexpr auto kFields<TicketView> =
    Fields(Field("connection_id", &TicketView::connection_id), Field("ticket", &TicketView::ticket),
           Field("expires_at", &TicketView::expires_at));
template <>
inline constexpr auto kFields<TicketsAnswer> =
    Fields(Field("connection_id", &TicketsAnswer::connection_id), Field("session_id", &TicketsAnswer::session_id),
           Field("host", &TicketsAnswer::host), Field("technician", &TicketsAnswer::technician));
template <>
inline constexpr auto kFields<FaultRequest> = Fields(
    Field("endpoint", &FaultRequest::endpoint), Field("count", &FaultRequest::count),
    Field("status", &FaultRequest::status), Field("location", &FaultRequest::location),
    Field("delay_ms", &FaultRequest::delay_ms), Field("oversized", &FaultRequest::oversized),
    Field("blank_capsule", &FaultRequest::blank_capsule), Field("tampered_capsule", &FaultRequest::tampered_capsule));
template <>
inline constexpr auto kFields<RedemptionView> =
    Fields(Field("code", &RedemptionView::code), Field("platform", &RedemptionView::platform),
           Field("user_agent", &RedemptionView::user_agent), Field("content_type", &RedemptionView::content_type),
           Field("status", &RedemptionView::status));
template <>
inline constexpr auto kFields<RedemptionList> = Fields(Field("redemptions", &RedemptionList::redemptions));
template <>
inline constexpr auto kFields<Health> = Fields(Field("ok", &Health::ok), Field("bridge_url", &Health::bridge_url));
}  // namespace vexil::json

namespace vexil::devbridge {

namespace {

constexpr std::int64_t kMaxDelayMs = 10 * 60 * 1000;

// ---- redemption -----------------------------------------------------------------------

HttpAnswer faultAnswer(const Fault& fault, const BridgeState& state, const Session* session) {
  HttpAnswer a;
  if (fault.status != 0) {
    a = HttpAnswer::Failure(fault.status, "injected fault");
    if (fault.status >= 300 && fault.status < 400) {
      a.headers.Set("Location", fault.location.empty() ? state.BridgeURL() + "/elsewhere" : fault.location);
    }
  } else if (fault.oversized || fault.blank_capsule || fault.tampered_capsule) {
    std::string capsule = session ? session->capsule : std::string();
    std::string body;
    if (fault.blank_capsule) {
      body = "{\"capsule\":\"  \\t \"}";
    } else if (fault.tampered_capsule) {
      body = "{\"capsule\":\"" + TamperCapsule(capsule) + "\"}";
    } else {
      // A genuine capsule first, but the JSON value only ends past the client's read limit.
      body = "{\"capsule\":\"" + capsule + "\",\"padding\":\"" + std::string(kRedeemBodyLimit + 1024, 'x') + "\"}";
    }
    a = HttpAnswer::Json(200, std::move(body));
  }
  a.delay = std::chrono::milliseconds(std::clamp<std::int64_t>(fault.delay_ms, 0, kMaxDelayMs));
  return a;
}

HttpAnswer redeem(BridgeState& state, const HttpRequest& request) {
  RedeemRequest body;
  Error decodeErr = json::Decode(request.body, body);
  const Session* session = decodeErr ? nullptr : state.Redeemable(body.code);

  HttpAnswer answer;
  std::optional<Fault> fault = state.TakeFault(kFaultRedeem);
  const bool replaces = fault && (fault->status != 0 || fault->oversized || fault->blank_capsule || fault->tampered_capsule);
  if (replaces) {
    answer = faultAnswer(*fault, state, session);
  } else if (decodeErr) {
    answer = HttpAnswer::Failure(400, "invalid JSON body: " + decodeErr.Message());
  } else if (body.code.empty() || body.platform.empty()) {
    answer = HttpAnswer::Failure(400, "code and platform are required");
  } else if (body.platform != build::kPlatformWindows && body.platform != build::kPlatformLinux) {
    answer = HttpAnswer::Failure(400, "unsupported platform");
  } else if (!session) {
    answer = HttpAnswer::Failure(410, "bootstrap code is not redeemable");
  } else {
    answer = JsonAnswer(200, RedeemAnswer{session->capsule, session->expires_at});
  }
  if (fault && !replaces) answer.delay = std::chrono::milliseconds(std::clamp<std::int64_t>(fault->delay_ms, 0, kMaxDelayMs));

  state.Record(RedemptionRecord{body.code, body.platform, request.headers.Get("User-Agent"),
                                request.headers.Get("Content-Type"), answer.status});
  return answer;
}

// ---- relay ----------------------------------------------------------------------------

WsDecision relay(BridgeState& state, RelayHub& hub, const Clock& clock, std::string_view role,
                 const HttpRequest& request) {
  WsDecision d;
  if (std::optional<Fault> fault = state.TakeFault(kFaultRelay); fault && fault->status != 0) {
    d.refuse = faultAnswer(*fault, state, nullptr);
    return d;
  }
  BridgeState::Admission admission =
      state.AdmitRelay(role, request.headers.Get(kConnectionHeader), request.headers.Get(kTicketHeader),
                       request.headers.Get("Authorization"), clock());
  if (!admission.admitted) {
    d.refuse = HttpAnswer::Failure(admission.refusal.status, admission.refusal.reason);
    return d;
  }
  d.run = [&hub, admitted = *admission.admitted](std::shared_ptr<WsConn> conn) {
    return hub.Join(admitted, std::move(conn));
  };
  return d;
}

}  // namespace

void AddBridgeRoutes(Routes& routes, BridgeState& state, RelayHub& hub, Clock clock) {
  routes.Http("POST", std::string(kRedeemPath), [&state](const HttpRequest& r) { return redeem(state, r); });
  for (std::string_view role : {kRoleHost, kRoleTechnician}) {
    routes.WebSocket(std::string(kRelayPathPrefix) + std::string(role),
                     [&state, &hub, clock, role](const HttpRequest& r) { return relay(state, hub, clock, role, r); });
  }
  state.OnSessionEnded([&hub](const std::string& id) { hub.EndSession(id); });
}

void AddAdminRoutes(Routes& routes, BridgeState& state, Clock clock) {
  routes.Http("GET", "/admin/v1/health", [&state](const HttpRequest&) {
    return JsonAnswer(200, Health{true, state.BridgeURL()});
  });

  routes.Http("POST", "/admin/v1/bootstrap-codes", [&state, clock](const HttpRequest& r) {
    CreateCodeRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    NewBootstrap nb{req.technician_key, req.expires_at, req.expires_in_seconds, req.code};
    Result<const Session*> s = state.CreateBootstrap(nb, clock());
    if (!s) return HttpAnswer::Failure(400, s.error().Message());
    const Session& session = **s;
    CreateCodeAnswer out{session.bootstrap_code, session.session_code, session.id, session.host_credential,
                         session.capsule,        session.expires_at,   state.BridgeURL()};
    HttpAnswer a = JsonAnswer(201, out);
    SecureWipe(out.host_credential);
    SecureWipe(out.capsule);
    return a;
  });

  routes.Http("GET", "/admin/v1/sessions", [&state](const HttpRequest&) {
    SessionList list;
    for (const Session* s : state.Sessions()) {
      list.sessions.push_back(SessionView{s->id, s->session_code, s->bootstrap_code, s->expires_at, s->ended});
    }
    return JsonAnswer(200, list);
  });

  routes.Http("POST", "/admin/v1/sessions/end", [&state](const HttpRequest& r) {
    SessionRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (Error err = state.EndSession(req.session_id)) return HttpAnswer::Failure(404, err.Message());
    return JsonAnswer(200, Health{true, state.BridgeURL()});
  });

  routes.Http("POST", "/admin/v1/relay-tickets", [&state, clock](const HttpRequest& r) {
    TicketsRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    Result<TicketPair> pair = state.CreateTickets(req.session_id, TicketOptions{req.expired, req.ttl_seconds}, clock());
    if (!pair) return HttpAnswer::Failure(400, pair.error().Message());
    TicketsAnswer out{pair->connection_id, req.session_id,
                      TicketView{pair->host.connection_id, pair->host.ticket, pair->host.expires_at},
                      TicketView{pair->technician.connection_id, pair->technician.ticket, pair->technician.expires_at}};
    return JsonAnswer(201, out);
  });

  routes.Http("POST", "/admin/v1/faults", [&state](const HttpRequest& r) {
    FaultRequest req;
    if (auto bad = DecodeBody(r, req)) return *bad;
    if (req.endpoint != kFaultRedeem && req.endpoint != kFaultRelay && req.endpoint != kFaultTls) {
      return HttpAnswer::Failure(400, "endpoint must be \"redeem\", \"relay\" or \"tls\"");
    }
    if (req.status != 0 && (req.status < 100 || req.status > 999)) {
      return HttpAnswer::Failure(400, "status must be a three-digit HTTP status");
    }
    if (req.endpoint == kFaultRelay && req.status == 0) {
      return HttpAnswer::Failure(400, "a relay fault needs a status");
    }
    if (req.delay_ms < 0 || req.delay_ms > kMaxDelayMs) return HttpAnswer::Failure(400, "delay_ms is out of range");
    Fault f{req.status, req.location, req.delay_ms, req.oversized, req.blank_capsule, req.tampered_capsule};
    state.PushFault(req.endpoint, f, req.count);
    return JsonAnswer(200, Health{true, state.BridgeURL()});
  });

  routes.Http("DELETE", "/admin/v1/faults", [&state](const HttpRequest&) {
    state.ClearFaults();
    return JsonAnswer(200, Health{true, state.BridgeURL()});
  });

  routes.Http("GET", "/admin/v1/redemptions", [&state](const HttpRequest&) {
    RedemptionList list;
    for (const auto& r : state.Redemptions()) {
      list.redemptions.push_back(RedemptionView{r.code, r.platform, r.user_agent, r.content_type, r.status});
    }
    return JsonAnswer(200, list);
  });
}

}  // namespace vexil::devbridge
