#pragma once
// The connection protocol (RFC 4254) shared by server and client: channels, channel opens,
// global requests, flow control. The server (server.hpp) and the client (client.hpp) run it
// after authentication; most code uses those rather than this directly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "ssh/channel.hpp"
#include "ssh/notifier.hpp"
#include "ssh/transport.hpp"
#include "ssh/wire.hpp"

namespace vexil::ssh {

// Limits that keep a peer from growing us without bound.
struct ConnectionLimits {
  // Channels open at once; further opens are refused with "resource shortage".
  std::size_t maxChannels = 32;
  // Receive window of a new channel, and the most it grows to while the reader keeps up.
  std::uint32_t initialWindow = 2 * 1024 * 1024;
  std::uint32_t maxWindow = 16 * 1024 * 1024;
  // Sum of the receive windows of all channels beyond which no window grows.
  std::uint64_t windowBudget = 64 * 1024 * 1024;
  // Requests queued per channel, and global requests queued for the handler.
  std::size_t maxQueuedRequests = 16;
};

// A global request from the peer (RFC 4254 section 4).
class GlobalRequest {
 public:
  std::string name;
  bool wantReply = false;
  Bytes payload;  // request-specific data after the want-reply flag

  // Sends the reply once. True when a reply was queued for sending: false when none is wanted,
  // one was sent already, or the connection has ended.
  bool Reply(bool ok, std::span<const std::uint8_t> replyPayload = {});
  bool Replied() const { return replied_; }

 private:
  friend class Connection;
  std::shared_ptr<Transport> transport_;
  bool replied_ = false;
};

struct GlobalReply {
  bool ok = false;
  Bytes payload;
};

struct ChannelOpenDecision {
  bool accept = false;
  std::uint32_t reason = kOpenAdministrativelyProhibited;
  std::string message;
  static ChannelOpenDecision Accept() { return {true, 0, {}}; }
  static ChannelOpenDecision Reject(std::uint32_t reason, std::string message) {
    return {false, reason, std::move(message)};
  }
};

inline const Error ErrChannelOpenFailed = NewSentinel("ssh: channel open refused");
inline const Error ErrTooManyChannels = NewSentinel("ssh: too many channels");

struct ConnectionHandlers {
  // Decides about a channel the peer opens. Absent: refused as administratively prohibited.
  std::function<ChannelOpenDecision(std::string_view type, std::span<const std::uint8_t> extra)> onChannelOpen;
  // Receives each accepted channel (start its handler here).
  std::function<void(std::shared_ptr<Channel>)> onChannel;
  // Answers global requests one at a time, in order. An unanswered request that wants a reply
  // gets a failure when the handler returns. Absent: every request that wants a reply fails.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<GlobalRequest>)> onGlobalRequest;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> New(std::shared_ptr<Transport> transport, ConnectionLimits limits,
                                         bool deliverChannelRequests);
  ~Connection();

  // Reads and dispatches until the transport ends. A peer that disconnects or whose stream
  // ends or breaks, and a Close from our side, end it without error; protocol violations
  // and failures of our own are returned.
  boost::asio::awaitable<Error> Run(ConnectionHandlers handlers);

  boost::asio::awaitable<Result<std::shared_ptr<Channel>>> OpenChannel(std::string type, Bytes extra = {});
  boost::asio::awaitable<Result<GlobalReply>> SendGlobalRequest(std::string name, bool wantReply, Bytes payload = {});

  // Ends the connection at once (from any coroutine on the loop).
  void Close(Error cause = {});
  bool Ended() const { return ended_; }
  // Completes when Run has finished.
  boost::asio::awaitable<void> WaitEnded();

  Transport& GetTransport() { return *transport_; }
  const ConnectionLimits& Limits() const { return limits_; }
  std::size_t ChannelCount() const { return channels_.size(); }

 private:
  friend class Channel;
  Connection(std::shared_ptr<Transport> transport, ConnectionLimits limits, bool deliverChannelRequests);
  boost::asio::awaitable<Error> dispatch(const Packet& p);
  Error onChannelOpen(std::span<const std::uint8_t> payload);
  Result<std::shared_ptr<Channel>> channelFor(std::uint32_t id);
  std::uint32_t allocateId();
  void release(Channel& ch);
  bool growWindow(std::uint32_t extra);
  boost::asio::awaitable<void> globalLoop(std::shared_ptr<Connection> self);
  void end(const Error& cause);

  std::shared_ptr<Transport> transport_;
  ConnectionLimits limits_;
  bool deliverChannelRequests_;
  ConnectionHandlers handlers_;
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels_;
  std::uint32_t nextId_ = 0;
  std::uint64_t windowTotal_ = 0;

  struct PendingGlobal {
    std::optional<GlobalReply> reply;
  };
  std::deque<std::shared_ptr<PendingGlobal>> pendingGlobal_;
  std::deque<std::shared_ptr<GlobalRequest>> globalQueue_;
  bool globalLoopRunning_ = false;
  Notifier globalWake_;
  Notifier endedWake_;
  bool running_ = false;
  bool ended_ = false;
  bool closedByUs_ = false;
};

}  // namespace vexil::ssh
