#include "ssh/connection.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

Error malformed(std::string_view what) { return Errorf("%w: malformed %s message", ErrProtocol, what); }

}  // namespace

bool GlobalRequest::Reply(bool ok, std::span<const std::uint8_t> replyPayload) {
  if (!wantReply || replied_ || !transport_ || transport_->Closed()) return false;
  replied_ = true;
  Writer w(1 + replyPayload.size());
  w.Byte(ok ? kMsgRequestSuccess : kMsgRequestFailure);
  if (ok) w.Raw(replyPayload);
  transport_->Post(w.Take());
  return true;
}

std::shared_ptr<Connection> Connection::New(std::shared_ptr<Transport> transport, ConnectionLimits limits,
                                            bool deliverChannelRequests) {
  return std::shared_ptr<Connection>(new Connection(std::move(transport), limits, deliverChannelRequests));
}

Connection::Connection(std::shared_ptr<Transport> transport, ConnectionLimits limits, bool deliverChannelRequests)
    : transport_(std::move(transport)),
      limits_(limits),
      deliverChannelRequests_(deliverChannelRequests),
      globalWake_(transport_->GetExecutor()),
      endedWake_(transport_->GetExecutor()) {
  if (limits_.initialWindow == 0) limits_.initialWindow = 1;
  if (limits_.maxWindow < limits_.initialWindow) limits_.maxWindow = limits_.initialWindow;
}

Connection::~Connection() = default;

void Connection::Close(Error cause) {
  if (ended_) return;
  closedByUs_ = true;
  transport_->Close(cause ? cause : ErrConnectionClosed);
}

asio::awaitable<void> Connection::WaitEnded() {
  auto self = shared_from_this();
  while (!ended_ || globalLoopRunning_ || running_) {
    VEXIL_SSH_RETURN_IF_CANCELLED();
    co_await endedWake_.Wait();
  }
}

asio::awaitable<Error> Connection::Run(ConnectionHandlers handlers) {
  auto self = shared_from_this();
  if (running_ || ended_) co_return Error::New("ssh: connection already running");
  running_ = true;
  handlers_ = std::move(handlers);
  if (handlers_.onGlobalRequest) {
    globalLoopRunning_ = true;
    asio::co_spawn(transport_->GetExecutor(), globalLoop(self), asio::detached);
  }
  Error cause;
  for (;;) {
    auto p = co_await transport_->Read();
    if (!p) {
      cause = p.error();
      break;
    }
    Error e = co_await dispatch(*p);
    if (e) {
      cause = e;
      co_await transport_->Disconnect(kDisconnectProtocolError, e.Message());
      break;
    }
    // A peer that does not take our output gets no more input read.
    co_await transport_->WaitForRoom(kSendQueueHardLimit);
  }
  end(cause);
  // A goodbye queued by the transport gets a moment to leave.
  if (!transport_->Closed()) co_await (transport_->WaitClosed() || SleepFor(std::chrono::seconds(3)));
  transport_->Close(cause);
  while (globalLoopRunning_) co_await globalWake_.Wait();
  // The handlers may hold their owner (the server connection holds us): let go of them.
  handlers_ = ConnectionHandlers{};
  running_ = false;
  endedWake_.Notify();
  // The peer leaving, however it leaves, is the normal end of a connection.
  if (closedByUs_ || Is(cause, ErrPeerDisconnected) || Is(cause, ErrConnectionLost)) co_return Error{};
  co_return cause;
}

void Connection::end(const Error&) {
  ended_ = true;
  auto channels = std::move(channels_);
  channels_.clear();
  windowTotal_ = 0;
  for (auto& [id, ch] : channels) ch->onConnectionEnded();
  globalQueue_.clear();
  globalWake_.Notify();
  endedWake_.Notify();
}

asio::awaitable<void> Connection::globalLoop(std::shared_ptr<Connection> self) {
  (void)self;  // keeps the connection alive while the loop runs
  for (;;) {
    while (globalQueue_.empty() && !ended_) co_await globalWake_.Wait();
    if (ended_) break;
    auto req = globalQueue_.front();
    globalQueue_.pop_front();
    globalWake_.Notify();  // room for the reader
    try {
      co_await handlers_.onGlobalRequest(req);
    } catch (const std::exception&) {
      // A failing handler refuses the request; the connection goes on.
    }
    if (req->wantReply && !req->replied_) req->Reply(false);
  }
  globalLoopRunning_ = false;
  globalWake_.Notify();
  endedWake_.Notify();
}

Result<std::shared_ptr<Channel>> Connection::channelFor(std::uint32_t id) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return Errorf("%w: message for unknown channel %d", ErrProtocol, id);
  return it->second;
}

std::uint32_t Connection::allocateId() {
  for (;;) {
    std::uint32_t id = nextId_++;
    if (channels_.find(id) == channels_.end()) return id;
  }
}

void Connection::release(Channel& ch) {
  auto it = channels_.find(ch.localId_);
  if (it == channels_.end() || it->second.get() != &ch) return;
  windowTotal_ -= std::min<std::uint64_t>(windowTotal_, ch.windowSize_);
  channels_.erase(it);
}

bool Connection::growWindow(std::uint32_t extra) {
  if (windowTotal_ + extra > limits_.windowBudget) return false;
  windowTotal_ += extra;
  return true;
}

asio::awaitable<Error> Connection::dispatch(const Packet& p) {
  Reader r(p.payload);
  const std::uint8_t type = r.Byte();
  switch (type) {
    case kMsgGlobalRequest: {
      auto name = r.StringText();
      bool wantReply = r.Bool();
      auto rest = r.Rest();
      if (!r.Ok()) co_return malformed("global request");
      if (!handlers_.onGlobalRequest) {
        if (wantReply) transport_->Post(Bytes{kMsgRequestFailure});
        co_return Error{};
      }
      auto req = std::make_shared<GlobalRequest>();
      req->name = std::string(name);
      req->wantReply = wantReply;
      req->payload.assign(rest.begin(), rest.end());
      req->transport_ = transport_;
      while (globalQueue_.size() >= limits_.maxQueuedRequests && !ended_ && globalLoopRunning_) {
        co_await globalWake_.Wait();
      }
      globalQueue_.push_back(std::move(req));
      globalWake_.Notify();
      co_return Error{};
    }
    case kMsgRequestSuccess:
    case kMsgRequestFailure: {
      if (pendingGlobal_.empty()) co_return Errorf("%w: global request reply without a request", ErrProtocol);
      GlobalReply reply;
      reply.ok = type == kMsgRequestSuccess;
      auto rest = r.Rest();
      reply.payload.assign(rest.begin(), rest.end());
      pendingGlobal_.front()->reply = std::move(reply);
      pendingGlobal_.pop_front();
      globalWake_.Notify();
      co_return Error{};
    }
    case kMsgChannelOpen:
      co_return onChannelOpen(p.payload);
    default:
      break;
  }
  if (type >= kMsgUserauthRequest && type < kMsgGlobalRequest) co_return Error{};  // late authentication messages
  if (type < kMsgChannelOpenConfirmation || type > kMsgChannelFailure) {
    transport_->PostUnimplemented(p.seq);
    co_return Error{};
  }
  const std::uint32_t id = r.Uint32();
  if (!r.Ok()) co_return malformed("channel");
  auto found = channelFor(id);
  if (!found) co_return found.error();
  std::shared_ptr<Channel> ch = *found;  // keeps the channel alive while it handles the message
  if (ch->opening_ != (type == kMsgChannelOpenConfirmation || type == kMsgChannelOpenFailure)) {
    co_return Errorf("%w: unexpected message %d for channel %d", ErrProtocol, static_cast<int>(type), id);
  }
  switch (type) {
    case kMsgChannelOpenConfirmation: {
      std::uint32_t remoteId = r.Uint32();
      std::uint32_t window = r.Uint32();
      std::uint32_t maxPacket = r.Uint32();
      if (!r.Ok()) co_return malformed("channel open confirmation");
      if (maxPacket == 0) co_return Errorf("%w: channel %d: maximum packet size 0", ErrProtocol, id);
      ch->remoteId_ = remoteId;
      ch->remoteWindow_ = window;
      ch->remoteMaxPacket_ = static_cast<std::uint32_t>(std::min<std::size_t>(maxPacket, kMaxChannelPacket));
      ch->opening_ = false;
      if (ch->abandoned_) ch->CloseNow();
      ch->replyWake_.Notify();
      co_return Error{};
    }
    case kMsgChannelOpenFailure: {
      std::uint32_t reason = r.Uint32();
      auto text = r.StringText();
      if (!r.Ok()) co_return malformed("channel open failure");
      ch->openError_ = Errorf("%w: %s (reason %d)", ErrChannelOpenFailed, text, reason);
      ch->opening_ = false;
      release(*ch);
      ch->replyWake_.Notify();
      co_return Error{};
    }
    case kMsgChannelWindowAdjust: {
      std::uint32_t bytes = r.Uint32();
      if (!r.Done()) co_return malformed("window adjust");
      co_return ch->onWindowAdjust(bytes);
    }
    case kMsgChannelData: {
      auto data = r.String();
      if (!r.Done()) co_return malformed("channel data");
      co_return ch->onData(0, data);
    }
    case kMsgChannelExtendedData: {
      std::uint32_t code = r.Uint32();
      auto data = r.String();
      if (!r.Done()) co_return malformed("channel extended data");
      co_return ch->onData(code == 0 ? 2 : code, data);  // code 0 is not standard output
    }
    case kMsgChannelEof:
      ch->onEof();
      co_return Error{};
    case kMsgChannelClose:
      ch->onClose();
      co_return Error{};
    case kMsgChannelRequest: {
      ChannelRequest req;
      req.type = std::string(r.StringText());
      req.wantReply = r.Bool();
      auto rest = r.Rest();
      if (!r.Ok()) co_return malformed("channel request");
      req.payload.assign(rest.begin(), rest.end());
      ch->onRequest(std::move(req));
      co_return Error{};
    }
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      co_return ch->onReply(type == kMsgChannelSuccess);
    default:
      co_return Error{};
  }
}

Error Connection::onChannelOpen(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  r.Byte();
  auto type = r.StringText();
  std::uint32_t sender = r.Uint32();
  std::uint32_t window = r.Uint32();
  std::uint32_t maxPacket = r.Uint32();
  auto extra = r.Rest();
  if (!r.Ok()) return malformed("channel open");
  auto refuse = [&](std::uint32_t reason, std::string_view text) {
    Writer w(32 + text.size());
    w.Byte(kMsgChannelOpenFailure).Uint32(sender).Uint32(reason).String(text).String("");
    transport_->Post(w.Take());
    return Error{};
  };
  if (maxPacket == 0) return refuse(kOpenConnectFailed, "invalid maximum packet size");
  if (channels_.size() >= limits_.maxChannels) return refuse(kOpenResourceShortage, "too many channels");
  ChannelOpenDecision decision = handlers_.onChannelOpen
                                     ? handlers_.onChannelOpen(type, extra)
                                     : ChannelOpenDecision::Reject(kOpenAdministrativelyProhibited,
                                                                   "channel type not allowed");
  if (!decision.accept) return refuse(decision.reason, decision.message);
  const std::uint32_t id = allocateId();
  std::shared_ptr<Channel> ch(
      new Channel(shared_from_this(), transport_, std::string(type), id, deliverChannelRequests_));
  ch->remoteId_ = sender;
  ch->remoteWindow_ = window;
  ch->remoteMaxPacket_ = static_cast<std::uint32_t>(std::min<std::size_t>(maxPacket, kMaxChannelPacket));
  channels_[id] = ch;
  windowTotal_ += ch->windowSize_;
  Writer w(17);
  w.Byte(kMsgChannelOpenConfirmation)
      .Uint32(sender)
      .Uint32(id)
      .Uint32(ch->windowSize_)
      .Uint32(static_cast<std::uint32_t>(kMaxChannelPacket));
  transport_->Post(w.Take());
  if (handlers_.onChannel) {
    handlers_.onChannel(ch);
  } else {
    ch->CloseNow();
  }
  return {};
}

asio::awaitable<Result<std::shared_ptr<Channel>>> Connection::OpenChannel(std::string type, Bytes extra) {
  auto self = shared_from_this();
  if (ended_) co_return transport_->Err() ? transport_->Err() : ErrConnectionClosed;
  if (channels_.size() >= limits_.maxChannels) co_return ErrTooManyChannels;
  const std::uint32_t id = allocateId();
  std::shared_ptr<Channel> ch(new Channel(self, transport_, type, id, false));
  ch->opening_ = true;
  channels_[id] = ch;
  windowTotal_ += ch->windowSize_;
  Writer w(32 + type.size() + extra.size());
  w.Byte(kMsgChannelOpen)
      .String(type)
      .Uint32(id)
      .Uint32(ch->windowSize_)
      .Uint32(static_cast<std::uint32_t>(kMaxChannelPacket))
      .Raw(extra);
  transport_->Post(w.Take());
  while (ch->opening_ && !ch->connectionEnded_) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      ch->abandoned_ = true;
      co_return ErrCanceled;
    }
    co_await ch->replyWake_.Wait();
  }
  if (ch->opening_) co_return transport_->Err() ? transport_->Err() : ErrConnectionClosed;
  if (ch->openError_) co_return ch->openError_;
  co_return ch;
}

asio::awaitable<Result<GlobalReply>> Connection::SendGlobalRequest(std::string name, bool wantReply, Bytes payload) {
  auto self = shared_from_this();
  if (ended_) co_return transport_->Err() ? transport_->Err() : ErrConnectionClosed;
  Writer w(16 + name.size() + payload.size());
  w.Byte(kMsgGlobalRequest).String(name).Bool(wantReply).Raw(payload);
  if (!wantReply) {
    transport_->Post(w.Take());
    co_return GlobalReply{true, {}};
  }
  auto pending = std::make_shared<PendingGlobal>();
  pendingGlobal_.push_back(pending);
  transport_->Post(w.Take());
  while (!pending->reply && !ended_) {
    VEXIL_SSH_RETURN_IF_CANCELLED(ErrCanceled);
    co_await globalWake_.Wait();
  }
  if (!pending->reply) co_return transport_->Err() ? transport_->Err() : ErrConnectionClosed;
  co_return std::move(*pending->reply);
}

}  // namespace vexil::ssh
