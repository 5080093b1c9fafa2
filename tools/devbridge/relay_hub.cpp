#include "tools/devbridge/relay_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil::devbridge {

namespace asio = boost::asio;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Codes a close frame may carry (RFC 6455 section 7.4).
bool sendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

struct RelayHub::Side {
  Side(asio::any_io_executor ex, RelayAdmission a, std::shared_ptr<WsConn> c)
      : admission(std::move(a)), conn(std::move(c)), wake(ex) {}
  RelayAdmission admission;
  std::shared_ptr<WsConn> conn;
  std::shared_ptr<Side> peer;
  asio::steady_timer wake;
  bool dropped = false;
};

RelayHub::RelayHub(asio::any_io_executor executor, std::chrono::steady_clock::duration pair_wait)
    : executor_(std::move(executor)), pair_wait_(pair_wait) {}

RelayHub::~RelayHub() { Shutdown(); }

asio::awaitable<void> RelayHub::Join(RelayAdmission admission, std::shared_ptr<WsConn> conn) {
  auto side = std::make_shared<Side>(executor_, std::move(admission), std::move(conn));
  const std::uint64_t id = next_id_++;
  live_[id] = side;
  const std::string cid = side->admission.connection_id;

  auto it = waiting_.find(cid);
  if (it != waiting_.end() && it->second->admission.role != side->admission.role &&
      it->second->admission.session_id == side->admission.session_id) {
    side->peer = it->second;
    it->second->peer = side;
    waiting_.erase(it);
    side->peer->wake.cancel();
  } else if (it != waiting_.end()) {
    // Tickets are one-use and per role, so a second side of the same role cannot be admitted.
    co_await side->conn->Close(net::kClosePolicyViolation, "relay connection is already waiting");
    live_.erase(id);
    co_return;
  } else {
    waiting_[cid] = side;
    side->wake.expires_after(pair_wait_);
    co_await side->wake.async_wait(kTok);
    if (auto w = waiting_.find(cid); w != waiting_.end() && w->second == side) waiting_.erase(w);
    if (!side->peer) {
      if (!side->dropped) co_await side->conn->Close(net::kCloseGoingAway, "relay peer did not arrive");
      side->conn->Abort();
      live_.erase(id);
      co_return;
    }
  }

  std::shared_ptr<Side> peer = side->peer;
  for (;;) {
    Result<net::Message> message = co_await side->conn->Read();
    if (!message) break;
    if (Error err = co_await peer->conn->Write(message->type, std::move(message->data))) break;
  }

  // This side ended: pass its close on to the other side, then finish this one.
  std::uint16_t code = net::kCloseGoingAway;
  std::string reason = "relay peer disconnected";
  if (auto status = side->conn->PeerClose()) {
    code = sendableCloseCode(status->code) ? status->code : net::kCloseNormal;
    reason = status->reason;
  }
  co_await peer->conn->Close(code, reason);
  co_await side->conn->Close(net::kCloseNormal, "");
  side->peer.reset();
  live_.erase(id);
}

void RelayHub::EndSession(const std::string& session_id) {
  for (auto& [id, weak] : live_) {
    auto side = weak.lock();
    if (!side || side->admission.session_id != session_id) continue;
    side->dropped = true;
    side->conn->Abort();
    side->wake.cancel();
  }
}

void RelayHub::Shutdown() {
  for (auto& [id, weak] : live_) {
    auto side = weak.lock();
    if (!side) continue;
    side->dropped = true;
    side->conn->Abort();
    side->wake.cancel();
  }
}

}  // namespace vexil::devbridge
