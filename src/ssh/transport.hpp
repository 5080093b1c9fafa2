#pragma once
// The SSH transport layer (RFC 4253) over a net::Stream: version exchange, key exchange
// (the methods of kex.hpp, strict KEX, ext-info), re-exchange on request and by volume and time, and
// the encrypted packet stream. Both the server and the client run on it.
//
//   auto t = Transport::New(stream, config);
//   if (Error e = co_await t->Handshake()) ...;      // versions + first key exchange
//   auto msg = co_await t->Read();                    // next message for the layers above
//   t->Post(payload);                                 // queue a message (never waits)
//   co_await t->Send(payload);                        // waits for room in the send queue first
//
// One coroutine reads (Read); any number post. A writer coroutine owned by the transport seals
// and writes queued messages in order; while a key exchange is in flight it holds back ordinary
// messages. The send queue is bounded for Send; Post is for replies whose volume is bounded by
// what the peer sends (the reader waits for room before it reads on: see WaitForRoom).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"
#include "ssh/cipher.hpp"
#include "ssh/kex.hpp"
#include "ssh/notifier.hpp"
#include "ssh/private_key.hpp"
#include "ssh/public_key.hpp"

namespace vexil::ssh {

inline const Error ErrHostKeyMismatch = NewSentinel("ssh: host key mismatch");

// Bytes queued for sending above which Send waits.
inline constexpr std::size_t kSendQueueSoftLimit = 1024 * 1024;
// Bytes queued above which the reader stops reading until the peer takes our output.
inline constexpr std::size_t kSendQueueHardLimit = 8 * 1024 * 1024;

struct TransportConfig {
  bool server = false;
  // "SSH-2.0-..." without CR LF: printable ASCII, at most 253 characters.
  std::string identification;
  // Server: the host key (required).
  std::optional<PrivateKey> hostKey;
  // Client: decides about the server's host key (required); an error refuses it.
  std::function<Error(const PublicKey&)> checkHostKey;
  // Algorithms to offer, in preference order; empty means all we support.
  std::vector<std::string> kexAlgorithms;
  std::vector<std::string> ciphers;
  std::vector<std::string> macs;
  // Re-exchange keys after this many bytes in either direction or this much time.
  std::uint64_t rekeyBytes = std::uint64_t{1} << 30;
  std::chrono::steady_clock::duration rekeyInterval = std::chrono::hours(1);
};

// Checks an identification string (RFC 4253 section 4.2).
Error CheckIdentification(std::string_view id);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> New(std::shared_ptr<net::Stream> stream, TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Exchanges versions and completes the first key exchange.
  boost::asio::awaitable<Error> Handshake();

  // The next message for the layers above. Transport messages are handled here. An error ends
  // the transport; it wraps ErrPeerDisconnected when the peer said goodbye, ErrConnectionLost
  // (and the stream's error, net::ErrEOF for an orderly end) when the stream ended or broke.
  boost::asio::awaitable<Result<Packet>> Read();

  // Queues a message. Once the transport has ended it is dropped (the reader reports why).
  void Post(Bytes payload);
  // Waits until at most `limit` bytes are queued, or the transport has ended.
  boost::asio::awaitable<void> WaitForRoom(std::size_t limit);
  // WaitForRoom(kSendQueueSoftLimit) then Post; fails once the transport has ended.
  boost::asio::awaitable<Error> Send(Bytes payload);
  // Answers a message we do not know (by its sequence number).
  void PostUnimplemented(std::uint32_t seq);

  // Sends a disconnect message, waits a short while for it to leave and closes the stream.
  boost::asio::awaitable<void> Disconnect(std::uint32_t reason, std::string_view description);
  // Ends at once: the stream is aborted; readers and senders see `cause`.
  void Close(Error cause);
  bool Closed() const { return closed_; }
  const Error& Err() const { return err_; }
  // Completes once the transport has ended.
  boost::asio::awaitable<void> WaitClosed();

  // Starts a key re-exchange now (when none is running).
  void Rekey();

  const Bytes& SessionId() const { return sessionId_; }
  const std::string& PeerVersion() const { return peerVersion_; }
  const std::string& LocalVersion() const { return config_.identification; }
  const Algorithms& Negotiated() const { return algorithms_; }
  // Completed key exchanges (the first included).
  std::uint64_t KexCount() const { return kexCount_; }
  bool StrictKex() const { return strict_; }
  // The server's "server-sig-algs" extension, when it sent one.
  const std::vector<std::string>& ServerSignatureAlgorithms() const { return serverSigAlgs_; }
  std::string RemoteAddress() const { return stream_->RemoteAddress(); }
  boost::asio::any_io_executor GetExecutor() const { return stream_->GetExecutor(); }
  bool IsServer() const { return config_.server; }

 private:
  struct OutItem {
    Bytes payload;
    bool raw = false;                         // written as is (the version line)
    bool kexInit = false;                     // ours: ordinary messages wait from here on
    std::unique_ptr<PacketCipher> newCipher;  // set on NEWKEYS: switch after sealing it
    bool disconnect = false;
  };
  struct Kex {
    Kex();  // defined out of line: the member initializers need the complete class
    ~Kex();
    Bytes ourInit;
    Bytes peerInit;
    Algorithms algorithms;
    std::optional<KexClient> client;  // ours, between our init and the server's reply
    std::unique_ptr<PacketCipher> readCipher;  // takes over when the peer's NEWKEYS arrives
    bool replied = false;                      // the key exchange messages are done
    bool newKeysSent = false;
    bool newKeysReceived = false;
    bool skipGuess = false;
  };

  Transport(std::shared_ptr<net::Stream> stream, TransportConfig config);
  boost::asio::awaitable<Error> exchangeVersions();
  boost::asio::awaitable<Result<Packet>> readPacket();
  // Handles a transport message; returns true when the packet is for the layers above.
  Result<bool> handle(const Packet& p);
  Error onKexInit(const Packet& p);
  Error onEcdhInit(std::span<const std::uint8_t> payload);
  Error onEcdhReply(std::span<const std::uint8_t> payload);
  Error onNewKeys();
  Error deriveAndQueueNewKeys(const SecretBytes& k, const Bytes& h);
  void startKex();
  void maybeFinishKex();
  void checkRekey();
  void postPriority(OutItem item);
  // Holds `self` so that the transport lives while its writer runs.
  static boost::asio::awaitable<void> writeLoop(std::shared_ptr<Transport> self);
  boost::asio::awaitable<void> writeBatches();
  Error fail(Error err, std::uint32_t reason);

  std::shared_ptr<net::Stream> stream_;
  TransportConfig config_;
  PacketEncoder encoder_;
  PacketDecoder decoder_;

  std::deque<OutItem> queue_;     // ordinary messages
  std::deque<OutItem> priority_;  // version line, key exchange, disconnect
  std::size_t queuedBytes_ = 0;
  bool writeBlocked_ = false;  // our KEXINIT went out, our NEWKEYS not yet
  bool writerRunning_ = false;
  bool disconnecting_ = false;
  bool disconnectWritten_ = false;
  Notifier writeWake_;
  Notifier roomWake_;
  Notifier kexWake_;
  Notifier closedWake_;

  std::optional<Kex> kex_;
  bool firstKexDone_ = false;
  bool strict_ = false;
  bool extInfoWanted_ = false;  // server: the client offered ext-info-c
  std::uint64_t kexCount_ = 0;
  Bytes sessionId_;
  std::string peerVersion_;
  Algorithms algorithms_;
  std::vector<std::string> serverSigAlgs_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::chrono::steady_clock::time_point lastKex_;

  bool closed_ = false;
  Error err_;
};

}  // namespace vexil::ssh
