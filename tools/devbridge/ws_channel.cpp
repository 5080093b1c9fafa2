#include "tools/devbridge/ws_channel.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context.hpp"

namespace vexil::devbridge {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 1 << 20;
constexpr std::size_t kOutgoingLimit = 1024;
constexpr std::size_t kPendingLimit = 1024;
constexpr std::size_t kOfferedLimit = 4096;
constexpr int kMaxRefusals = 16;
constexpr auto kWriterDrain = std::chrono::seconds(10);

asio::awaitable<void> writer(std::shared_ptr<WsConn> ws, Channel<WsChannelOut> out, CancelFunc done) {
  for (;;) {
    std::optional<WsChannelOut> item = co_await out.Receive();
    if (!item) break;
    if (item->close_code != 0) {
      co_await ws->Close(item->close_code, std::move(item->reason));
      break;
    }
    if (Error err = co_await ws->Write(net::MessageType::Text, std::move(item->text))) break;
  }
  done();
}

}  // namespace

WsChannelConn::WsChannelConn(asio::any_io_executor executor, std::string channel_id, std::shared_ptr<WsConn> ws)
    : id(std::move(channel_id)), executor_(executor), ws_(std::move(ws)), out_(executor, kOutgoingLimit) {}

bool WsChannelConn::Send(std::string text) {
  if (closing_) return false;
  return out_.TrySend(WsChannelOut{std::move(text), 0, {}});
}

void WsChannelConn::Close(std::uint16_t code, std::string reason) {
  if (closing_) return;
  closing_ = true;
  // Room is kept for the close even when the queue is full: drop the connection instead.
  if (!out_.TrySend(WsChannelOut{{}, code, std::move(reason)})) ws_->Abort();
}

void WsChannelConn::Abort() { ws_->Abort(); }

asio::awaitable<void> WsChannelConn::Serve(std::function<void(std::string_view)> on_message,
                                           std::function<void(std::string)> on_refused) {
  auto [written, writerDone] = WithCancel(Context::Background());
  asio::co_spawn(executor_, writer(ws_, out_, writerDone), asio::detached);

  for (;;) {
    Result<net::Message> m = co_await ws_->Read();
    if (!m) break;
    if (m->type != net::MessageType::Text) {
      on_refused("binary message");
      Close(net::kCloseUnsupportedData, "text messages only");
    } else if (m->data.size() > kMessageLimit) {
      on_refused("message too big");
      Close(net::kCloseMessageTooBig, "message too big");
    } else {
      on_message(m->data);
    }
    if (closing_) break;
  }

  out_.Close();
  asio::steady_timer drain(executor_, kWriterDrain);
  co_await (written.Wait() || drain.async_wait(kTok));
}

Error WsRefusals::Add(int status, int count) {
  if (status < 400 || status > 599) return Errorf("status must be an HTTP error status (400-599)");
  count = std::clamp(count, 1, kMaxRefusals);
  for (int i = 0; i < count && statuses_.size() < static_cast<std::size_t>(kMaxRefusals); ++i) {
    statuses_.push_back(status);
  }
  return {};
}

std::optional<HttpAnswer> WsRefusals::Next() {
  if (statuses_.empty()) return std::nullopt;
  const int status = statuses_.front();
  statuses_.pop_front();
  return HttpAnswer::Failure(status, "injected refusal");
}

void HostOffers::MarkOffered(const std::string& connection_id) {
  offered_.insert(connection_id);
  offered_order_.push_back(connection_id);
  while (offered_order_.size() > kOfferedLimit) {
    offered_.erase(offered_order_.front());
    offered_order_.pop_front();
  }
}

void HostOffers::Defer(const Ticket& host) {
  if (pending_.size() >= kPendingLimit) pending_.erase(pending_.begin());
  pending_[host.connection_id] = host.session_id;
}

std::vector<Ticket> HostOffers::TakeDue(std::string_view id, const BridgeState& state, Time now) {
  std::vector<Ticket> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second != id) {
      ++it;
      continue;
    }
    if (const Ticket* t = state.UnusedTicket(it->first, kRoleHost); t && now.Before(t->expires_at)) due.push_back(*t);
    it = pending_.erase(it);
  }
  return due;
}

std::optional<std::int64_t> ParseFlagNumber(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace vexil::devbridge
