#include "ssh/channel.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ssh/cipher.hpp"
#include "ssh/connection.hpp"
#include "ssh/transport.hpp"
#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Compacting threshold of a receive buffer: the consumed front is dropped once it is this big
// and more than half of the buffer.
constexpr std::size_t kCompactAt = 64 * 1024;

class ChannelStream final : public net::Stream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  asio::any_io_executor GetExecutor() const override { return ch_->GetExecutor(); }
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    if (closed_) co_return net::ErrClosed;
    auto r = co_await ch_->Read(buffer);
    if (closed_) co_return net::ErrClosed;
    co_return r;
  }
  asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override {
    if (closed_) co_return net::ErrClosed;
    Error e = co_await ch_->Write(data);
    if (e && closed_) co_return net::ErrClosed;
    co_return e;
  }
  asio::awaitable<Error> Close() override {
    if (closed_) co_return Error{};
    closed_ = true;
    (void)co_await ch_->SendEOF();
    ch_->CloseNow();
    co_return Error{};
  }
  void Abort() override {
    closed_ = true;
    ch_->CloseNow();
  }
  std::string RemoteAddress() const override { return {}; }

 private:
  std::shared_ptr<Channel> ch_;
  bool closed_ = false;
};

}  // namespace

Bytes ExecPayload(std::string_view command) {
  Writer w(4 + command.size());
  w.String(command);
  return w.Take();
}

Bytes SubsystemPayload(std::string_view name) { return ExecPayload(name); }

std::optional<std::string> DecodeStringPayload(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  auto s = r.StringText();
  if (!r.Done()) return std::nullopt;
  return std::string(s);
}

Channel::Channel(std::shared_ptr<Connection> conn, std::shared_ptr<Transport> transport, std::string type,
                 std::uint32_t localId, bool deliverRequests)
    : conn_(std::move(conn)),
      transport_(std::move(transport)),
      type_(std::move(type)),
      localId_(localId),
      deliverRequests_(deliverRequests),
      localWindow_(conn_->Limits().initialWindow),
      windowSize_(conn_->Limits().initialWindow),
      readWake_(transport_->GetExecutor()),
      writeWake_(transport_->GetExecutor()),
      requestWake_(transport_->GetExecutor()),
      replyWake_(transport_->GetExecutor()),
      closedWake_(transport_->GetExecutor()) {}

Channel::~Channel() = default;

asio::any_io_executor Channel::GetExecutor() const { return transport_->GetExecutor(); }

bool Channel::writable() const {
  return !opening_ && !eofSent_ && !closeSent_ && !closeReceived_ && !connectionEnded_;
}

Error Channel::closedError() const { return ErrChannelClosed; }

asio::awaitable<Result<std::size_t>> Channel::Read(std::span<std::uint8_t> buffer) {
  return read(stdout_, buffer);
}

asio::awaitable<Result<std::size_t>> Channel::ReadStderr(std::span<std::uint8_t> buffer) {
  return read(stderr_, buffer);
}

asio::awaitable<Result<std::size_t>> Channel::read(Buffer& buf, std::span<std::uint8_t> out) {
  auto self = shared_from_this();
  if (out.empty()) co_return std::size_t{0};
  // Let the launch of the calling operation finish before data is taken: a read that lost a
  // `||` race must not swallow bytes (see base/channel.hpp).
  VEXIL_SSH_RETURN_IF_CANCELLED(ErrCanceled);
  co_await asio::post(transport_->GetExecutor(), asio::use_awaitable);
  for (;;) {
    VEXIL_SSH_RETURN_IF_CANCELLED(ErrCanceled);
    if (buf.size() > 0) {
      const std::size_t n = std::min(out.size(), buf.size());
      std::memcpy(out.data(), buf.data.data() + buf.offset, n);
      buf.offset += n;
      if (buf.offset == buf.data.size()) {
        buf.data.clear();
        buf.offset = 0;
      } else if (buf.offset >= kCompactAt && buf.offset * 2 > buf.data.size()) {
        buf.data.erase(buf.data.begin(), buf.data.begin() + static_cast<std::ptrdiff_t>(buf.offset));
        buf.offset = 0;
      }
      consumed(n);
      co_return n;
    }
    if (eofReceived_ || closeReceived_ || closeSent_) co_return net::ErrEOF;
    if (connectionEnded_) co_return net::ErrUnexpectedEOF;
    co_await readWake_.Wait();
  }
}

void Channel::consumed(std::size_t n) {
  unacknowledged_ += static_cast<std::uint32_t>(n);
  if (eofReceived_ || closeReceived_ || closeSent_ || connectionEnded_) return;
  if (unacknowledged_ < windowSize_ / 2) return;
  std::uint32_t grant = unacknowledged_;
  const std::uint32_t maxWindow = conn_->Limits().maxWindow;
  // The handler keeps up with the flow: a bigger window lets the peer send more per round trip.
  if (stdout_.size() + stderr_.size() == 0 && windowSize_ < maxWindow) {
    const std::uint32_t extra = std::min(windowSize_, maxWindow - windowSize_);
    if (conn_->growWindow(extra)) {
      windowSize_ += extra;
      grant += extra;
    }
  }
  localWindow_ += grant;
  unacknowledged_ = 0;
  Writer w(9);
  w.Byte(kMsgChannelWindowAdjust).Uint32(remoteId_).Uint32(grant);
  transport_->Post(w.Take());
}

asio::awaitable<Error> Channel::Write(std::span<const std::uint8_t> data) { return write(0, data); }

asio::awaitable<Error> Channel::WriteStderr(std::span<const std::uint8_t> data) { return write(1, data); }

asio::awaitable<Error> Channel::write(std::uint32_t extendedType, std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    while (writable() && pacer_.Allowance(remoteWindow_) == 0) {
      VEXIL_SSH_RETURN_IF_CANCELLED(ErrCanceled);
      if (remoteWindow_ == 0) {
        co_await writeWake_.Wait();
        continue;
      }
      // Held back by pacing: a peer that does not adjust its window meanwhile gets all of it.
      const std::uint64_t adjustsBefore = adjusts_;
      auto woken = co_await (writeWake_.Wait() || SleepFor(SendPacer::kStallLimit));
      if (woken.index() == 1 && adjusts_ == adjustsBefore) pacer_.Disable();
    }
    if (!writable()) co_return closedError();
    const std::size_t n =
        std::min<std::uint64_t>({data.size(), pacer_.Allowance(remoteWindow_), remoteMaxPacket_});
    remoteWindow_ -= n;
    co_await transport_->WaitForRoom(kSendQueueSoftLimit);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      remoteWindow_ += n;
      co_return ErrCanceled;
    }
    if (!writable()) co_return closedError();
    Writer w(n + 16);
    if (extendedType == 0) {
      w.Byte(kMsgChannelData).Uint32(remoteId_);
    } else {
      w.Byte(kMsgChannelExtendedData).Uint32(remoteId_).Uint32(extendedType);
    }
    w.String(data.first(n));
    transport_->Post(w.Take());
    pacer_.OnSent(n, SendPacer::Clock::now());
    data = data.subspan(n);
  }
  co_return Error{};
}

asio::awaitable<Error> Channel::SendEOF() {
  if (connectionEnded_ || opening_) co_return ErrChannelClosed;
  if (eofSent_ || closeSent_ || closeReceived_) co_return Error{};
  eofSent_ = true;
  Writer w(5);
  w.Byte(kMsgChannelEof).Uint32(remoteId_);
  transport_->Post(w.Take());
  writeWake_.Notify();
  co_return Error{};
}

asio::awaitable<Error> Channel::SendExitStatus(std::uint32_t status) {
  Writer w(4);
  w.Uint32(status);
  auto r = co_await SendRequest("exit-status", false, w.Data());
  if (!r) co_return r.error();
  co_return Error{};
}

asio::awaitable<Error> Channel::Close() {
  CloseNow();
  co_return Error{};
}

void Channel::CloseNow() {
  if (closeSent_ || opening_) return;
  if (lastWantsReply_) Reply(false);
  postClose();
}

void Channel::postClose() {
  // Requests the peer sent before our CLOSE and that nobody took up are refused first, in order,
  // so that a peer waiting for their answers gets one. Nothing may follow our CLOSE: a peer may
  // release the channel's number as soon as it has seen it, and a reply would then name a
  // channel it no longer has.
  if (!closeSent_ && !connectionEnded_) {
    for (const ChannelRequest& req : requests_) {
      if (!req.wantReply) continue;
      Writer w(5);
      w.Byte(kMsgChannelFailure).Uint32(remoteId_);
      transport_->Post(w.Take());
    }
  }
  sendClose();
  // We gave the channel up: what the peer still sends or sent is of no use.
  stdout_ = Buffer{};
  stderr_ = Buffer{};
  requests_.clear();
  readWake_.Notify();
  requestWake_.Notify();
}

void Channel::sendClose() {
  if (closeSent_) return;
  closeSent_ = true;
  if (!connectionEnded_) {
    Writer w(5);
    w.Byte(kMsgChannelClose).Uint32(remoteId_);
    transport_->Post(w.Take());
  }
  if (closeReceived_ && !connectionEnded_) conn_->release(*this);
  writeWake_.Notify();
  replyWake_.Notify();
}

asio::awaitable<Result<bool>> Channel::SendRequest(std::string_view type, bool wantReply,
                                                   std::span<const std::uint8_t> payload) {
  auto self = shared_from_this();
  if (opening_ || closeSent_ || closeReceived_ || connectionEnded_) co_return ErrChannelClosed;
  Writer w(32 + type.size() + payload.size());
  w.Byte(kMsgChannelRequest).Uint32(remoteId_).String(type).Bool(wantReply).Raw(payload);
  if (!wantReply) {
    transport_->Post(w.Take());
    co_return true;
  }
  auto pending = std::make_shared<Pending>();
  pendingReplies_.push_back(pending);
  transport_->Post(w.Take());
  while (!pending->result && !closeReceived_ && !connectionEnded_) {
    VEXIL_SSH_RETURN_IF_CANCELLED(ErrCanceled);
    co_await replyWake_.Wait();
  }
  if (!pending->result) co_return ErrChannelClosed;
  co_return *pending->result;
}

asio::awaitable<Error> Channel::Exec(std::string_view command) {
  Bytes payload = ExecPayload(command);
  auto r = co_await SendRequest("exec", true, payload);
  if (!r) co_return r.error();
  if (!*r) co_return Errorf("%w: exec", ErrRequestRefused);
  co_return Error{};
}

asio::awaitable<Error> Channel::Subsystem(std::string_view name) {
  Bytes payload = SubsystemPayload(name);
  auto r = co_await SendRequest("subsystem", true, payload);
  if (!r) co_return r.error();
  if (!*r) co_return Errorf("%w: subsystem %q", ErrRequestRefused, name);
  co_return Error{};
}

asio::awaitable<std::optional<ChannelRequest>> Channel::NextRequest() {
  auto self = shared_from_this();
  if (lastWantsReply_) Reply(false);
  for (;;) {
    if (!requests_.empty()) {
      ChannelRequest req = std::move(requests_.front());
      requests_.pop_front();
      lastWantsReply_ = req.wantReply;
      co_return req;
    }
    if (closeReceived_ || closeSent_ || connectionEnded_) co_return std::nullopt;
    VEXIL_SSH_RETURN_IF_CANCELLED(std::nullopt);
    co_await requestWake_.Wait();
  }
}

void Channel::Reply(bool ok) {
  if (!lastWantsReply_) return;
  lastWantsReply_ = false;
  if (closeSent_ || connectionEnded_) return;
  Writer w(5);
  w.Byte(ok ? kMsgChannelSuccess : kMsgChannelFailure).Uint32(remoteId_);
  transport_->Post(w.Take());
}

asio::awaitable<void> Channel::WaitClosed() {
  auto self = shared_from_this();
  while (!closeReceived_ && !connectionEnded_) {
    VEXIL_SSH_RETURN_IF_CANCELLED();
    co_await closedWake_.Wait();
  }
}

std::shared_ptr<net::Stream> Channel::AsStream() { return std::make_shared<ChannelStream>(shared_from_this()); }

Error Channel::onData(std::uint32_t extendedType, std::span<const std::uint8_t> data) {
  if (data.size() > localWindow_) {
    return Errorf("%w: channel %d: peer sent %d bytes beyond its window", ErrProtocol, localId_, data.size());
  }
  if (data.size() > kMaxChannelPacket) {
    return Errorf("%w: channel %d: data packet of %d bytes exceeds the maximum", ErrProtocol, localId_, data.size());
  }
  if (eofReceived_ || closeReceived_) return Errorf("%w: channel %d: data after EOF", ErrProtocol, localId_);
  localWindow_ -= static_cast<std::uint32_t>(data.size());
  if (closeSent_ || data.empty()) return {};
  Buffer* buf = extendedType == 0 ? &stdout_ : extendedType == 1 ? &stderr_ : nullptr;
  if (buf == nullptr) {
    consumed(data.size());  // an extended data type nobody reads
    return {};
  }
  buf->data.insert(buf->data.end(), data.begin(), data.end());
  readWake_.Notify();
  return {};
}

Error Channel::onWindowAdjust(std::uint32_t bytes) {
  remoteWindow_ += bytes;
  ++adjusts_;
  pacer_.OnAdjust(bytes, SendPacer::Clock::now());
  if (remoteWindow_ > 0xffffffffu) {
    return Errorf("%w: channel %d: window grew beyond 2^32-1 bytes", ErrProtocol, localId_);
  }
  writeWake_.Notify();
  return {};
}

void Channel::onEof() {
  eofReceived_ = true;
  readWake_.Notify();
}

void Channel::onClose() {
  closeReceived_ = true;
  if (!closeSent_) {
    lastWantsReply_ = false;  // the peer has gone: nothing to answer
    sendClose();              // what was received stays readable
  } else {
    conn_->release(*this);
  }
  readWake_.Notify();
  writeWake_.Notify();
  requestWake_.Notify();
  replyWake_.Notify();
  closedWake_.Notify();
}

void Channel::onRequest(ChannelRequest req) {
  if (closeSent_) return;
  if (req.type == "exit-status") {
    Reader r(req.payload);
    std::uint32_t status = r.Uint32();
    if (r.Done()) exitStatus_ = status;
  } else if (req.type == "exit-signal") {
    Reader r(req.payload);
    auto name = r.StringText();
    if (r.Ok()) exitSignal_ = std::string(name);
  }
  if (deliverRequests_) {
    if (requests_.size() < conn_->Limits().maxQueuedRequests) {
      requests_.push_back(std::move(req));
      requestWake_.Notify();
      return;
    }
    // Replies carry no request id: answering out of turn would confuse the peer. A peer that
    // piles up unanswered requests loses the channel.
    if (req.wantReply) postClose();
    return;
  }
  if (req.wantReply) {
    Writer w(5);
    w.Byte(kMsgChannelFailure).Uint32(remoteId_);
    transport_->Post(w.Take());
  }
}

Error Channel::onReply(bool ok) {
  if (pendingReplies_.empty()) return Errorf("%w: channel %d: reply without a request", ErrProtocol, localId_);
  pendingReplies_.front()->result = ok;
  pendingReplies_.pop_front();
  replyWake_.Notify();
  return {};
}

void Channel::onConnectionEnded() {
  connectionEnded_ = true;
  readWake_.Notify();
  writeWake_.Notify();
  requestWake_.Notify();
  replyWake_.Notify();
  closedWake_.Notify();
}

}  // namespace vexil::ssh
