#pragma once
// One SSH channel (RFC 4254 section 5) as its handler sees it.
//
//   // server: a session handler
//   while (auto req = co_await ch->NextRequest()) {
//     if (req->type == "exec") { ch->Reply(true); ...; break; }
//     ch->Reply(false);                                  // refuse pty-req, shell, env, ...
//   }
//   co_await ch->Write(AsBytes("output"));               // waits for the peer's window
//   co_await ch->WriteStderr(AsBytes("oops"));
//   co_await ch->SendExitStatus(0);
//   co_await ch->Close();
//
//   // client
//   auto ok = co_await ch->SendRequest("exec", true, ExecPayload("uname"));
//   auto n = co_await ch->Read(buffer);                  // net::ErrEOF at the end
//   ch->ExitStatus();
//
// Memory a busy channel may hold (checked where the bytes arrive or are queued):
// - receive: unread data never exceeds the window we granted, which starts at
//   ConnectionLimits::initialWindow (2 MiB) and grows (up to maxWindow, 16 MiB; all channels of a
//   connection together up to windowBudget, 64 MiB) only while the reader keeps up; a peer that
//   sends beyond it is cut off;
// - send: Write hands the transport one packet (at most the peer's maximum packet, never more
//   than kMaxChannelPacket = 256 KiB) at a time, and only once the transport's queue is down to
//   kSendQueueSoftLimit (1 MiB); the transport seals at most kWriteBatch (512 KiB) plus one
//   packet per socket write. A channel's sending side thus adds at most 256 KiB to a
//   connection's 1 MiB + 768 KiB.
// An SFTP download over one channel (see sftp/server.hpp) therefore holds at most about
// 5.6 + 2 = 7.6 MiB on our side, an upload about 5.6 + 16 + 0.3 (packet decoder) = 22 MiB.
//
// Reads and writes on one channel may run in different coroutines at once (standard output and
// standard error pumps, say). Everything runs on the connection's event loop. Once the channel
// or its connection has ended, writes fail with ErrChannelClosed; reads drain what was received
// and then report net::ErrEOF.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"
#include "ssh/notifier.hpp"
#include "ssh/send_pacer.hpp"

namespace vexil::ssh {

class Connection;
class Transport;

inline const Error ErrChannelClosed = NewSentinel("ssh: channel closed");
inline const Error ErrRequestRefused = NewSentinel("ssh: request refused");

struct ChannelRequest {
  std::string type;
  bool wantReply = false;
  Bytes payload;  // the request-specific data after the want-reply flag
};

// Payloads of the common requests.
Bytes ExecPayload(std::string_view command);      // "exec": string command
Bytes SubsystemPayload(std::string_view name);    // "subsystem": string name
// Decodes the single string of an "exec" or "subsystem" payload; nullopt when malformed.
std::optional<std::string> DecodeStringPayload(std::span<const std::uint8_t> payload);

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Type() const { return type_; }
  std::uint32_t LocalId() const { return localId_; }
  boost::asio::any_io_executor GetExecutor() const;

  // Channel data. At least one byte, or net::ErrEOF once the peer sent EOF or closed and all
  // data was read.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buffer);
  // Extended data of type 1 (standard error).
  boost::asio::awaitable<Result<std::size_t>> ReadStderr(std::span<std::uint8_t> buffer);

  // Sends all of data, split to the peer's window and maximum packet size.
  boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Error> WriteStderr(std::span<const std::uint8_t> data);
  // No more data from us. Idempotent.
  boost::asio::awaitable<Error> SendEOF();
  // The "exit-status" request (no reply wanted).
  boost::asio::awaitable<Error> SendExitStatus(std::uint32_t status);
  // Sends CLOSE (once). Buffered incoming data is dropped; waiting readers, writers and request
  // readers finish. Idempotent.
  boost::asio::awaitable<Error> Close();
  // The same, for code that cannot await.
  void CloseNow();

  // A channel request to the peer. With wantReply the result is the peer's answer; without it,
  // true once sent.
  boost::asio::awaitable<Result<bool>> SendRequest(std::string_view type, bool wantReply,
                                                   std::span<const std::uint8_t> payload = {});
  // Client side conveniences: "exec" and "subsystem" with a reply; a refusal is an error.
  boost::asio::awaitable<Error> Exec(std::string_view command);
  boost::asio::awaitable<Error> Subsystem(std::string_view name);

  // Incoming requests, in order; nullopt once the channel has ended. Only channels accepted by
  // a server hand requests out; on other channels they are answered with failure (and
  // "exit-status" is recorded).
  boost::asio::awaitable<std::optional<ChannelRequest>> NextRequest();
  // Answers the request NextRequest returned last, when it wants a reply and has none yet.
  // Asking for the next request first answers an unanswered one with failure.
  void Reply(bool ok);

  // The peer's "exit-status", once received.
  std::optional<std::uint32_t> ExitStatus() const { return exitStatus_; }
  // The signal name of the peer's "exit-signal", once received.
  const std::optional<std::string>& ExitSignal() const { return exitSignal_; }
  bool EofReceived() const { return eofReceived_; }
  // Whether the peer closed the channel (as opposed to the connection ending under it).
  bool CloseReceived() const { return closeReceived_; }
  // The receive window we currently grant the peer (grows with the flow up to the limit).
  std::uint32_t ReceiveWindow() const { return windowSize_; }
  // Completes when the peer has closed the channel or the connection ended.
  boost::asio::awaitable<void> WaitClosed();

  // A byte-stream view for protocols that run over the channel (SFTP). Close sends EOF and
  // CLOSE; Abort sends CLOSE.
  std::shared_ptr<net::Stream> AsStream();

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> conn, std::shared_ptr<Transport> transport, std::string type,
          std::uint32_t localId, bool deliverRequests);

  struct Buffer {
    Bytes data;
    std::size_t offset = 0;
    std::size_t size() const { return data.size() - offset; }
  };
  boost::asio::awaitable<Result<std::size_t>> read(Buffer& buf, std::span<std::uint8_t> out);
  boost::asio::awaitable<Error> write(std::uint32_t extendedType, std::span<const std::uint8_t> data);
  void consumed(std::size_t n);
  bool writable() const;
  Error closedError() const;
  void postClose();
  void sendClose();
  // Called by the connection's reader.
  Error onData(std::uint32_t extendedType, std::span<const std::uint8_t> data);
  Error onWindowAdjust(std::uint32_t bytes);
  void onEof();
  void onClose();
  void onRequest(ChannelRequest req);
  Error onReply(bool ok);
  void onConnectionEnded();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Transport> transport_;
  std::string type_;
  std::uint32_t localId_;
  std::uint32_t remoteId_ = 0;
  bool deliverRequests_;

  // Flow control. remoteWindow_: what we may still send; localWindow_: what the peer may still
  // send; windowSize_: the window we keep granting, grown with the flow.
  std::uint64_t remoteWindow_ = 0;
  SendPacer pacer_;           // how much of remoteWindow_ we fill
  std::uint64_t adjusts_ = 0;  // window adjustments received
  std::uint32_t remoteMaxPacket_ = 0;
  std::uint32_t localWindow_ = 0;
  std::uint32_t windowSize_ = 0;
  std::uint32_t unacknowledged_ = 0;  // read by the handler, not yet granted back

  Buffer stdout_;
  Buffer stderr_;
  bool eofReceived_ = false;
  bool closeReceived_ = false;
  bool eofSent_ = false;
  bool closeSent_ = false;
  bool connectionEnded_ = false;
  std::optional<std::uint32_t> exitStatus_;
  std::optional<std::string> exitSignal_;

  bool opening_ = false;    // we asked to open it and have no answer yet
  bool abandoned_ = false;  // ... and the opener gave up waiting: close it when it opens
  Error openError_;

  std::deque<ChannelRequest> requests_;
  bool lastWantsReply_ = false;  // the request handed out last still owes a reply
  struct Pending {
    std::optional<bool> result;
  };
  std::deque<std::shared_ptr<Pending>> pendingReplies_;

  Notifier readWake_;
  Notifier writeWake_;
  Notifier requestWake_;
  Notifier replyWake_;
  Notifier closedWake_;
};

}  // namespace vexil::ssh
