#include "tools/devbridge/relay_hub.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexil::devbridge {

namespace asio = boost::asio;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// A delayed direction stops reading while this much waits to be written (a peer that does not
// read must not grow the queue without bound); far above what any delay here needs.
constexpr std::size_t kMaxDelayedBytes = 64 * 1024 * 1024;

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

// One delayed direction: the reader queues, the writer passes each message on when it is due.
struct RelayHub::DelayLine {
  explicit DelayLine(const asio::any_io_executor& ex) : writer_wake(ex), reader_wake(ex) {}
  struct Item {
    Clock::time_point due;
    net::MessageType type;
    std::string data;
  };
  std::deque<Item> items;
  std::size_t bytes = 0;
  bool ended = false;   // the reader adds nothing more
  bool failed = false;  // a write to the peer failed: the rest is dropped
  bool done = false;    // the writer has finished
  asio::steady_timer writer_wake;
  asio::steady_timer reader_wake;
};

RelayHub::RelayHub(asio::any_io_executor executor, std::chrono::steady_clock::duration pair_wait,
                   std::chrono::steady_clock::duration delay)
    : executor_(std::move(executor)), pair_wait_(pair_wait), delay_(delay) {}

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
  if (delay_ > Clock::duration::zero()) {
    co_await forwardDelayed(side, peer);
  } else {
    for (;;) {
      Result<net::Message> message = co_await side->conn->Read();
      if (!message) break;
      if (Error err = co_await peer->conn->Write(message->type, std::move(message->data))) break;
    }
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

asio::awaitable<void> RelayHub::forwardDelayed(std::shared_ptr<Side> side, std::shared_ptr<Side> peer) {
  auto line = std::make_shared<DelayLine>(executor_);
  // The writer: sleeps until the oldest message is due, writes it, and ends once the reader has
  // ended and the queue is empty, or at the first failed write.
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<DelayLine> line, std::shared_ptr<Side> peer) -> asio::awaitable<void> {
        for (;;) {
          if (line->items.empty()) {
            if (line->ended) break;
            line->writer_wake.expires_at(Clock::time_point::max());
            co_await line->writer_wake.async_wait(kTok);
            continue;
          }
          if (Clock::now() < line->items.front().due) {
            line->writer_wake.expires_at(line->items.front().due);
            co_await line->writer_wake.async_wait(kTok);
            continue;
          }
          DelayLine::Item item = std::move(line->items.front());
          line->items.pop_front();
          line->bytes -= item.data.size();
          line->reader_wake.cancel();
          if (Error err = co_await peer->conn->Write(item.type, std::move(item.data))) {
            line->failed = true;
            break;
          }
        }
        line->items.clear();
        line->done = true;
        line->reader_wake.cancel();
      }(line, peer),
      asio::detached);

  // The reader. After a failed write it stops; the peer's own side then closes this one.
  for (;;) {
    while (line->bytes >= kMaxDelayedBytes && !line->failed) {
      line->reader_wake.expires_at(Clock::time_point::max());
      co_await line->reader_wake.async_wait(kTok);
    }
    if (line->failed) break;
    Result<net::Message> message = co_await side->conn->Read();
    if (!message || line->failed) break;
    const bool was_empty = line->items.empty();
    line->bytes += message->data.size();
    line->items.push_back({Clock::now() + delay_, message->type, std::move(message->data)});
    if (was_empty) line->writer_wake.cancel();  // it slept without a due time
  }
  // What was read before the end still goes out before the close is passed on.
  line->ended = true;
  line->writer_wake.cancel();
  while (!line->done) {
    line->reader_wake.expires_at(Clock::time_point::max());
    co_await line->reader_wake.async_wait(kTok);
  }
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
