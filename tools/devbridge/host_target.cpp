#include "tools/devbridge/host_target.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"

namespace vexil::devbridge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadPiece = 64 * 1024;

// A TCP connection in the shape of a relay WebSocket: what it reads becomes binary messages,
// binary messages are written to it. Its end is a close without a status.
class TcpWsConn final : public WsConn, public std::enable_shared_from_this<TcpWsConn> {
 public:
  explicit TcpWsConn(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<net::Message>> Read() override {
    auto self = shared_from_this();
    if (closed_) co_return net::ErrClosed;
    net::Message m;
    m.type = net::MessageType::Binary;
    m.data.resize(kReadPiece);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(m.data), kTok);
    if (ec == asio::error::eof) co_return net::ErrEOF;
    if (ec) co_return closed_ ? net::ErrClosed : Error::New("tcp: " + ec.message());
    m.data.resize(n);
    co_return m;
  }

  asio::awaitable<Error> Write(net::MessageType type, std::string data) override {
    auto self = shared_from_this();
    if (closed_) co_return net::ErrClosed;
    if (type != net::MessageType::Binary) co_return net::ErrTextMessage;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data), kTok);
    (void)n;
    if (ec) co_return closed_ ? net::ErrClosed : Error::New("tcp: " + ec.message());
    co_return Error{};
  }

  asio::awaitable<void> Close(std::uint16_t, std::string) override {
    if (closed_) co_return;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    Abort();
  }

  void Abort() override {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::optional<net::CloseStatus> PeerClose() const override { return std::nullopt; }

 private:
  tcp::socket socket_;
  bool closed_ = false;
};

struct TargetRequest {
  std::string session_id;
  std::string address;
};

Result<tcp::endpoint> loopbackEndpoint(std::string_view address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find("]:");
    if (end == std::string_view::npos) return Errorf("address %q needs host and port", address);
    host = std::string(address.substr(1, end - 1));
    port = std::string(address.substr(end + 2));
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Errorf("address %q needs host and port", address);
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return Errorf("address %q has no valid port", address);
  }
  asio::ip::address ip;
  if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    ip = asio::ip::make_address(host, ec);
    if (ec) return Errorf("address %q: the host must be an IP address or localhost", address);
  }
  if (!ip.is_loopback()) return Errorf("address %q is not a loopback address", address);
  return tcp::endpoint(ip, static_cast<std::uint16_t>(std::stoul(port)));
}

}  // namespace

}  // namespace vexil::devbridge

template <>
inline constexpr auto vexil::json::kFields<vexil::devbridge::TargetRequest> =
    vexil::json::Fields(vexil::json::Field("session_id", &vexil::devbridge::TargetRequest::session_id),
                        vexil::json::Field("address", &vexil::devbridge::TargetRequest::address));

namespace vexil::devbridge {

HostTargets::HostTargets(asio::any_io_executor executor, BridgeState& state, RelayHub& hub, Clock clock)
    : executor_(std::move(executor)), state_(state), hub_(hub), clock_(std::move(clock)) {
  state_.OnTicketsCreated([this](const TicketPair& pair) {
    // A Host with a Rescue channel dials its own offers.
    if (state_.HasHostChannel(pair.host.session_id)) return;
    auto it = targets_.find(pair.host.session_id);
    if (it != targets_.end()) joinHost(pair, it->second);
  });
  state_.OnSessionEnded([this](const std::string& id) { targets_.erase(id); });
}

Error HostTargets::Set(std::string_view session_id, std::string_view address) {
  const Session* s = state_.FindSession(session_id);
  if (!s) return Errorf("unknown session %q", session_id);
  if (address.empty()) {
    targets_.erase(std::string(session_id));
    return {};
  }
  if (s->ended) return Errorf("session %q has ended", session_id);
  Result<tcp::endpoint> ep = loopbackEndpoint(address);
  if (!ep) return ep.error();
  targets_[std::string(session_id)] = std::string(address);
  return {};
}

void HostTargets::joinHost(const TicketPair& pair, const std::string& address) {
  const Session* s = state_.FindSession(pair.host.session_id);
  if (!s) return;
  // Admitted as a Host would be: the host ticket is spent, with the session's credential.
  BridgeState::Admission admission = state_.AdmitRelay(kRoleHost, pair.host.connection_id, pair.host.ticket,
                                                       "Bearer " + s->host_credential, clock_());
  if (!admission.admitted) return;  // an expired ticket pair: no Host would come either
  Result<tcp::endpoint> ep = loopbackEndpoint(address);
  if (!ep) return;
  asio::co_spawn(
      executor_,
      [](RelayHub& hub, RelayAdmission admitted, tcp::endpoint ep,
         asio::any_io_executor ex) -> asio::awaitable<void> {
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(ep, kTok);
        if (ec) co_return;  // nothing listens: the technician side finds no peer
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        co_await hub.Join(std::move(admitted), std::make_shared<TcpWsConn>(std::move(socket)));
      }(hub_, *admission.admitted, *ep, executor_),
      asio::detached);
}

void AddHostTargetRoutes(Routes& routes, HostTargets& targets) {
  routes.Http("POST", std::string(kHostTargetsPath), [&targets](const HttpRequest& r) {
    TargetRequest req;
    if (Error err = json::Decode(r.body, req)) return HttpAnswer::Failure(400, "invalid JSON body: " + err.Message());
    if (Error err = targets.Set(req.session_id, req.address)) return HttpAnswer::Failure(400, err.Message());
    return HttpAnswer::Json(200, "{\"ok\":true}");
  });
}

}  // namespace vexil::devbridge
