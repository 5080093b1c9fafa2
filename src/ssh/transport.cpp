#include "ssh/transport.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ssh/wire.hpp"

namespace vexil::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Bytes sealed per socket write (plus the packet that crosses it): many small packets go out
// in one write, and the copy into the batch stays bounded.
constexpr std::size_t kWriteBatch = 512 * 1024;
constexpr std::size_t kMaxVersionLine = 255;          // RFC 4253 section 4.2, CR LF included
constexpr std::size_t kMaxPreBannerBytes = 64 * 1024;  // lines a server may send before its version
constexpr auto kDisconnectGrace = std::chrono::seconds(2);

bool isKexMessage(std::uint8_t type) {
  return type == kMsgKexInit || type == kMsgNewKeys || type == kMsgKexEcdhInit || type == kMsgKexEcdhReply;
}

Bytes disconnectMessage(std::uint32_t reason, std::string_view description) {
  Writer w;
  w.Byte(kMsgDisconnect).Uint32(reason).String(description).String("");
  return w.Take();
}

}  // namespace

Error CheckIdentification(std::string_view id) {
  if (id.substr(0, 8) != "SSH-2.0-" || id.size() == 8) {
    return Errorf("ssh: identification %q must start with \"SSH-2.0-\" and name the software", id);
  }
  if (id.size() > kMaxVersionLine - 2) return Errorf("ssh: identification %q is too long", id);
  for (char c : id) {
    if (c < 0x20 || c > 0x7e) return Errorf("ssh: identification %q has a character that is not printable ASCII", id);
  }
  return {};
}

std::shared_ptr<Transport> Transport::New(std::shared_ptr<net::Stream> stream, TransportConfig config) {
  return std::shared_ptr<Transport>(new Transport(std::move(stream), std::move(config)));
}

Transport::Transport(std::shared_ptr<net::Stream> stream, TransportConfig config)
    : stream_(std::move(stream)),
      config_(std::move(config)),
      writeWake_(stream_->GetExecutor()),
      roomWake_(stream_->GetExecutor()),
      kexWake_(stream_->GetExecutor()),
      closedWake_(stream_->GetExecutor()),
      lastKex_(std::chrono::steady_clock::now()) {}

Transport::~Transport() = default;
Transport::Kex::Kex() = default;
Transport::Kex::~Kex() = default;

asio::awaitable<Error> Transport::Handshake() {
  if (Error e = CheckIdentification(config_.identification)) co_return e;
  if (config_.server && !config_.hostKey) co_return Error::New("ssh: server needs a host key");
  if (!config_.server && !config_.checkHostKey) co_return Error::New("ssh: client needs a host key check");
  for (const auto& k : config_.kexAlgorithms) {
    const auto& known = SupportedKex();
    if (std::find(known.begin(), known.end(), k) == known.end()) co_return Errorf("ssh: unsupported key exchange %q", k);
  }
  for (const auto& c : config_.ciphers) {
    if (FindCipher(c) == nullptr) co_return Errorf("ssh: unsupported cipher %q", c);
  }
  for (const auto& m : config_.macs) {
    if (FindMac(m) == nullptr) co_return Errorf("ssh: unsupported MAC %q", m);
  }
  if (writerRunning_) co_return Error::New("ssh: handshake already started");

  OutItem version;
  version.raw = true;
  std::string line = config_.identification + "\r\n";
  version.payload.assign(line.begin(), line.end());
  priority_.push_back(std::move(version));
  startKex();  // our KEXINIT follows the version line at once
  writerRunning_ = true;
  asio::co_spawn(stream_->GetExecutor(), writeLoop(shared_from_this()), asio::detached);

  Error versionErr = co_await exchangeVersions();
  if (versionErr) {
    Close(versionErr);
    co_return versionErr;
  }
  while (!firstKexDone_) {
    if (err_) co_return err_;
    if (closed_) co_return err_;
    if (kex_ && kex_->newKeysReceived) {
      co_await kexWake_.Wait();  // our NEWKEYS is on its way out
      continue;
    }
    auto p = co_await readPacket();
    if (!p) co_return p.error();
    auto forUs = handle(*p);
    if (!forUs) co_return forUs.error();
    if (*forUs) {
      co_return fail(Errorf("%w: unexpected message %d before the key exchange completed", ErrProtocol,
                            static_cast<int>(p->payload[0])),
                     kDisconnectProtocolError);
    }
  }
  co_return Error{};
}

asio::awaitable<Error> Transport::exchangeVersions() {
  std::size_t skipped = 0;
  for (;;) {
    auto buffered = decoder_.Buffered();
    auto text = AsText(buffered);
    auto nl = text.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 4) == "SSH-") {
        if (nl + 1 > kMaxVersionLine) co_return Error::New("ssh: peer identification line too long");
        if (line.substr(0, 8) != "SSH-2.0-" && line.substr(0, 9) != "SSH-1.99-") {
          co_return Errorf("ssh: unsupported protocol version %q", line);
        }
        if (line.find('\0') != std::string_view::npos) co_return Error::New("ssh: invalid peer identification");
        peerVersion_ = std::string(line);
        decoder_.Consume(nl + 1);
        co_return Error{};
      }
      // Only a server may send other lines before its version (RFC 4253 section 4.2).
      if (config_.server) co_return Errorf("ssh: invalid client identification %q", line.substr(0, 64));
      skipped += nl + 1;
      if (skipped > kMaxPreBannerBytes) co_return Error::New("ssh: too much text before the server identification");
      decoder_.Consume(nl + 1);
      continue;
    }
    if (text.substr(0, 4) == "SSH-" ? text.size() >= kMaxVersionLine : skipped + text.size() > kMaxPreBannerBytes) {
      co_return Error::New("ssh: peer identification line too long");
    }
    auto tail = decoder_.WritableTail(kReadChunk);
    auto n = co_await stream_->ReadSome(tail.first(kReadChunk));
    if (!n) co_return Errorf("ssh: read identification: %w", n.error());
    decoder_.Commit(*n);
  }
}

asio::awaitable<Result<Packet>> Transport::Read() {
  for (;;) {
    if (err_) co_return err_;
    auto p = co_await readPacket();
    if (!p) co_return p.error();
    auto forUs = handle(*p);
    if (!forUs) co_return forUs.error();
    if (*forUs) co_return std::move(*p);
  }
}

asio::awaitable<Result<Packet>> Transport::readPacket() {
  for (;;) {
    if (err_) co_return err_;
    auto next = decoder_.Next();
    if (!next) {
      std::uint32_t reason = Is(next.error(), ErrMacMismatch) ? kDisconnectMacError : kDisconnectProtocolError;
      co_return fail(next.error(), reason);
    }
    if (*next) {
      bytesIn_ += (*next)->wireSize;
      if ((*next)->payload.empty()) co_return fail(Errorf("%w: empty packet", ErrProtocol), kDisconnectProtocolError);
      co_return std::move(**next);
    }
    auto tail = decoder_.WritableTail(kReadChunk);
    auto n = co_await stream_->ReadSome(tail.first(kReadChunk));
    if (!n) {
      if (err_) co_return err_;
      Error e = Errorf("%w: read: %w", ErrConnectionLost, n.error());
      Close(e);
      co_return e;
    }
    decoder_.Commit(*n);
  }
}

Result<bool> Transport::handle(const Packet& p) {
  const std::uint8_t type = p.payload[0];
  if (!firstKexDone_ && strict_ && !isKexMessage(type) && type != kMsgDisconnect) {
    return fail(Errorf("%w: strict key exchange: unexpected message %d during the initial key exchange", ErrProtocol,
                       static_cast<int>(type)),
                kDisconnectProtocolError);
  }
  switch (type) {
    case kMsgKexInit:
      if (Error e = onKexInit(p)) return e;
      return false;
    case kMsgNewKeys:
      if (p.payload.size() != 1) return fail(Errorf("%w: malformed new keys message", ErrProtocol), kDisconnectProtocolError);
      if (Error e = onNewKeys()) return e;
      return false;
    case kMsgKexEcdhInit:
    case kMsgKexEcdhReply:
      if (kex_ && kex_->skipGuess) {
        kex_->skipGuess = false;  // the peer guessed wrong; this packet is void
        return false;
      }
      if (type == kMsgKexEcdhInit && config_.server) {
        if (Error e = onEcdhInit(p.payload)) return e;
        return false;
      }
      if (type == kMsgKexEcdhReply && !config_.server) {
        if (Error e = onEcdhReply(p.payload)) return e;
        return false;
      }
      return fail(Errorf("%w: unexpected key exchange message %d", ErrProtocol, static_cast<int>(type)),
                  kDisconnectProtocolError);
    case kMsgDisconnect: {
      Reader r(p.payload);
      r.Byte();
      std::uint32_t reason = r.Uint32();
      std::string_view text = r.StringText();
      Error e = r.Ok() ? Errorf("%w: %q (reason %d)", ErrPeerDisconnected, text, reason)
                       : Errorf("%w", ErrPeerDisconnected);
      Close(e);
      return e;
    }
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
      return false;
    case kMsgExtInfo: {
      Reader r(p.payload);
      r.Byte();
      std::uint32_t n = r.Uint32();
      for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
        auto name = r.StringText();
        auto value = r.StringText();
        if (r.Ok() && name == "server-sig-algs" && !config_.server) {
          std::vector<std::string> algs;
          if (SplitNameList(value, algs)) serverSigAlgs_ = std::move(algs);
        }
      }
      if (!r.Ok()) return fail(Errorf("%w: malformed extension info", ErrProtocol), kDisconnectProtocolError);
      return false;
    }
    default:
      break;
  }
  if (!firstKexDone_) {
    return fail(Errorf("%w: unexpected message %d before the key exchange completed", ErrProtocol, static_cast<int>(type)),
                kDisconnectProtocolError);
  }
  if (kex_ && !kex_->peerInit.empty() && !kex_->newKeysReceived && type >= 50) {
    return fail(Errorf("%w: unexpected message %d during key exchange", ErrProtocol, static_cast<int>(type)),
                kDisconnectProtocolError);
  }
  checkRekey();
  return true;
}

Error Transport::onKexInit(const Packet& p) {
  if (kex_ && !kex_->peerInit.empty()) {
    return fail(Errorf("%w: second key exchange init during a key exchange", ErrProtocol), kDisconnectProtocolError);
  }
  auto peer = KexInit::Parse(p.payload);
  if (!peer) return fail(peer.error(), kDisconnectProtocolError);
  if (!firstKexDone_) {
    if (config_.server) {
      strict_ = peer->Offers(kStrictKexClient);
      extInfoWanted_ = peer->Offers(kExtInfoClient);
    } else {
      strict_ = peer->Offers(kStrictKexServer);
    }
    if (strict_ && p.seq != 0) {
      return fail(Errorf("%w: strict key exchange: key exchange init was not the first packet", ErrProtocol),
                  kDisconnectProtocolError);
    }
  }
  startKex();
  kex_->peerInit = p.payload;
  auto ours = KexInit::Parse(kex_->ourInit);
  if (!ours) return fail(ours.error(), kDisconnectKeyExchangeFailed);
  const KexInit& client = config_.server ? *peer : *ours;
  const KexInit& server = config_.server ? *ours : *peer;
  auto algs = Negotiate(client, server);
  if (!algs) return fail(algs.error(), kDisconnectKeyExchangeFailed);
  kex_->algorithms = *algs;
  if (peer->firstKexPacketFollows &&
      (peer->kexAlgorithms.empty() || peer->kexAlgorithms[0] != algs->kex || peer->hostKeyAlgorithms.empty() ||
       peer->hostKeyAlgorithms[0] != algs->hostKey)) {
    kex_->skipGuess = true;
  }
  if (!config_.server) {
    auto client = KexClient::Start(algs->kex);
    if (!client) return fail(client.error(), kDisconnectKeyExchangeFailed);
    Writer w(client->Init().size() + 8);
    w.Byte(kMsgKexEcdhInit).String(client->Init());
    kex_->client = std::move(*client);
    OutItem item;
    item.payload = w.Take();
    postPriority(std::move(item));
  }
  return {};
}

Error Transport::onEcdhInit(std::span<const std::uint8_t> payload) {
  if (!kex_ || kex_->peerInit.empty() || kex_->replied) {
    return fail(Errorf("%w: unexpected key exchange message", ErrProtocol), kDisconnectProtocolError);
  }
  Reader r(payload);
  r.Byte();
  auto clientPublic = r.String();
  if (!r.Done()) return fail(Errorf("%w: malformed key exchange message", ErrProtocol), kDisconnectProtocolError);
  auto answer = KexRespond(kex_->algorithms.kex, clientPublic);
  if (!answer) return fail(answer.error(), kDisconnectKeyExchangeFailed);
  const SecretBytes& k = answer->sharedSecret;
  Bytes hostKeyBlob = config_.hostKey->Public().Wire();
  ExchangeHashInput in{peerVersion_, config_.identification, kex_->peerInit, kex_->ourInit, hostKeyBlob,
                       clientPublic, answer->reply, k.View()};
  Bytes h = ExchangeHash(KexHashOf(kex_->algorithms.kex), in);
  if (sessionId_.empty()) sessionId_ = h;
  Bytes signature = config_.hostKey->Sign(h);
  Writer w(answer->reply.size() + 256);
  w.Byte(kMsgKexEcdhReply).String(hostKeyBlob).String(answer->reply).String(signature);
  OutItem reply;
  reply.payload = w.Take();
  postPriority(std::move(reply));
  return deriveAndQueueNewKeys(k, h);
}

Error Transport::onEcdhReply(std::span<const std::uint8_t> payload) {
  if (!kex_ || kex_->peerInit.empty() || kex_->replied || !kex_->client) {
    return fail(Errorf("%w: unexpected key exchange message", ErrProtocol), kDisconnectProtocolError);
  }
  Reader r(payload);
  r.Byte();
  auto hostKeyBlob = r.String();
  auto serverPublic = r.String();
  auto signature = r.String();
  if (!r.Done()) return fail(Errorf("%w: malformed key exchange message", ErrProtocol), kDisconnectProtocolError);
  auto hostKey = PublicKey::ParseWire(hostKeyBlob);
  if (!hostKey) return fail(Errorf("ssh: server host key: %w", hostKey.error()), kDisconnectHostKeyNotVerifiable);
  auto k = kex_->client->Finish(serverPublic);
  if (!k) return fail(k.error(), kDisconnectKeyExchangeFailed);
  ExchangeHashInput in{config_.identification, peerVersion_, kex_->ourInit, kex_->peerInit, hostKeyBlob,
                       kex_->client->Init(), serverPublic, k->View()};
  Bytes h = ExchangeHash(KexHashOf(kex_->algorithms.kex), in);
  if (Error e = hostKey->Verify(h, signature)) {
    return fail(Errorf("ssh: host key signature: %w", e), kDisconnectKeyExchangeFailed);
  }
  if (Error e = config_.checkHostKey(*hostKey)) {
    if (!Is(e, ErrHostKeyMismatch)) e = Errorf("%w: %w", ErrHostKeyMismatch, e);
    return fail(e, kDisconnectHostKeyNotVerifiable);
  }
  if (sessionId_.empty()) sessionId_ = h;
  return deriveAndQueueNewKeys(*k, h);
}

Error Transport::deriveAndQueueNewKeys(const SecretBytes& k, const Bytes& h) {
  const Algorithms& a = kex_->algorithms;
  SessionKeys keys = DeriveSessionKeys(a, k.View(), h, sessionId_);
  const bool server = config_.server;
  auto writeCipher = NewPacketCipher(server ? *a.cipherServerToClient : *a.cipherClientToServer,
                                     server ? a.macServerToClient : a.macClientToServer,
                                     server ? std::move(keys.serverToClient) : std::move(keys.clientToServer), true);
  if (!writeCipher) return fail(writeCipher.error(), kDisconnectKeyExchangeFailed);
  auto readCipher = NewPacketCipher(server ? *a.cipherClientToServer : *a.cipherServerToClient,
                                    server ? a.macClientToServer : a.macServerToClient,
                                    server ? std::move(keys.clientToServer) : std::move(keys.serverToClient), false);
  if (!readCipher) return fail(readCipher.error(), kDisconnectKeyExchangeFailed);
  kex_->readCipher = std::move(*readCipher);
  kex_->replied = true;
  kex_->client.reset();
  OutItem newKeys;
  newKeys.payload = Bytes{kMsgNewKeys};
  newKeys.newCipher = std::move(*writeCipher);
  postPriority(std::move(newKeys));
  if (server && !firstKexDone_ && extInfoWanted_) {
    // RFC 8308: the next packet after the server's first NEWKEYS.
    Writer w;
    w.Byte(kMsgExtInfo).Uint32(1).String("server-sig-algs").String(kKeyAlgoEd25519);
    OutItem info;
    info.payload = w.Take();
    postPriority(std::move(info));
  }
  return {};
}

Error Transport::onNewKeys() {
  if (!kex_ || !kex_->readCipher) {
    return fail(Errorf("%w: unexpected new keys message", ErrProtocol), kDisconnectProtocolError);
  }
  decoder_.SetCipher(std::move(kex_->readCipher));
  if (strict_) decoder_.ResetSequence();
  kex_->newKeysReceived = true;
  maybeFinishKex();
  return {};
}

void Transport::startKex() {
  if (kex_ || closed_) return;
  kex_.emplace();
  KexInit k;
  Bytes cookie = RandomBytes(16);
  std::copy(cookie.begin(), cookie.end(), k.cookie.begin());
  k.kexAlgorithms = config_.kexAlgorithms.empty() ? SupportedKex() : config_.kexAlgorithms;
  if (!firstKexDone_) {
    if (config_.server) {
      k.kexAlgorithms.emplace_back(kStrictKexServer);
    } else {
      k.kexAlgorithms.emplace_back(kExtInfoClient);
      k.kexAlgorithms.emplace_back(kStrictKexClient);
    }
  }
  k.hostKeyAlgorithms = {std::string(kKeyAlgoEd25519)};
  const auto& ciphers = config_.ciphers.empty() ? SupportedCiphers() : config_.ciphers;
  const auto& macs = config_.macs.empty() ? SupportedMacs() : config_.macs;
  k.ciphersClientToServer = k.ciphersServerToClient = ciphers;
  k.macsClientToServer = k.macsServerToClient = macs;
  k.compressionClientToServer = k.compressionServerToClient = {std::string(kCompressionNone)};
  kex_->ourInit = k.Marshal();
  OutItem item;
  item.payload = kex_->ourInit;
  item.kexInit = true;
  postPriority(std::move(item));
}

void Transport::maybeFinishKex() {
  if (!kex_ || !kex_->newKeysSent || !kex_->newKeysReceived) return;
  algorithms_ = kex_->algorithms;
  kex_.reset();
  firstKexDone_ = true;
  ++kexCount_;
  bytesIn_ = bytesOut_ = 0;
  lastKex_ = std::chrono::steady_clock::now();
  kexWake_.Notify();
}

void Transport::checkRekey() {
  if (!firstKexDone_ || kex_ || closed_ || disconnecting_) return;
  if (bytesIn_ >= config_.rekeyBytes || bytesOut_ >= config_.rekeyBytes ||
      std::chrono::steady_clock::now() - lastKex_ >= config_.rekeyInterval) {
    startKex();
  }
}

void Transport::Rekey() {
  if (!firstKexDone_ || disconnecting_) return;
  startKex();
}

void Transport::postPriority(OutItem item) {
  if (closed_) return;
  priority_.push_back(std::move(item));
  writeWake_.Notify();
}

void Transport::Post(Bytes payload) {
  if (closed_ || disconnecting_) return;
  queuedBytes_ += payload.size();
  OutItem item;
  item.payload = std::move(payload);
  queue_.push_back(std::move(item));
  writeWake_.Notify();
}

void Transport::PostUnimplemented(std::uint32_t seq) {
  Writer w;
  w.Byte(kMsgUnimplemented).Uint32(seq);
  Post(w.Take());
}

asio::awaitable<void> Transport::WaitForRoom(std::size_t limit) {
  while (!closed_ && queuedBytes_ > limit) {
    VEXIL_SSH_RETURN_IF_CANCELLED();
    co_await roomWake_.Wait();
  }
}

asio::awaitable<Error> Transport::Send(Bytes payload) {
  co_await WaitForRoom(kSendQueueSoftLimit);
  if (closed_ || disconnecting_) co_return err_ ? err_ : ErrConnectionClosed;
  Post(std::move(payload));
  co_return Error{};
}

asio::awaitable<void> Transport::writeLoop(std::shared_ptr<Transport> self) {
  co_await self->writeBatches();
}

asio::awaitable<void> Transport::writeBatches() {
  Bytes batch;
  while (!closed_) {
    batch.clear();
    std::size_t written = 0;
    bool closeAfter = false;
    while (batch.size() < kWriteBatch) {
      OutItem item;
      bool ordinary = false;
      if (!priority_.empty()) {
        item = std::move(priority_.front());
        priority_.pop_front();
      } else if (!writeBlocked_ && !queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        written += item.payload.size();
        ordinary = true;
      } else {
        break;
      }
      if (item.raw) {
        batch.insert(batch.end(), item.payload.begin(), item.payload.end());
        continue;
      }
      const std::size_t before = batch.size();
      if (Error e = encoder_.Encode(item.payload, batch)) {
        Close(Errorf("ssh: seal packet: %w", e));
        co_return;
      }
      bytesOut_ += batch.size() - before;
      if (item.kexInit) writeBlocked_ = true;
      if (item.newCipher) {
        encoder_.SetCipher(std::move(item.newCipher));
        if (strict_) encoder_.ResetSequence();
        writeBlocked_ = false;
        if (kex_) kex_->newKeysSent = true;
        maybeFinishKex();
      }
      if (item.disconnect) {
        closeAfter = true;
        break;
      }
      if (ordinary) checkRekey();
    }
    if (batch.empty()) {
      co_await writeWake_.Wait();
      continue;
    }
    Error e = co_await stream_->Write(batch);
    queuedBytes_ = written > queuedBytes_ ? 0 : queuedBytes_ - written;
    roomWake_.Notify();
    if (e) {
      Close(Errorf("%w: write: %w", ErrConnectionLost, e));
      co_return;
    }
    if (closeAfter) {
      disconnectWritten_ = true;
      closedWake_.Notify();
      // Let the peer read the goodbye before the stream goes (a graceful close where the stream
      // has one), but never wait long for it.
      auto ended = co_await (stream_->Close() || SleepFor(kDisconnectGrace));
      (void)ended;
      Close(err_ ? err_ : ErrConnectionClosed);
      co_return;
    }
  }
}

Error Transport::fail(Error err, std::uint32_t reason) {
  if (err_) return err_;
  err_ = err;
  if (closed_) return err;
  if (!disconnecting_) {
    disconnecting_ = true;
    OutItem item;
    item.payload = disconnectMessage(reason, err.Message());
    item.disconnect = true;
    // Whatever else is queued stays unsent: after a failure only the goodbye goes out.
    queue_.clear();
    queuedBytes_ = 0;
    priority_.clear();
    writeBlocked_ = false;
    postPriority(std::move(item));
    roomWake_.Notify();
  }
  return err;
}

asio::awaitable<void> Transport::Disconnect(std::uint32_t reason, std::string_view description) {
  if (closed_) co_return;
  if (!disconnecting_) {
    disconnecting_ = true;
    if (!err_) err_ = Errorf("%w: %s", ErrConnectionClosed, description);
    OutItem item;
    item.payload = disconnectMessage(reason, description);
    item.disconnect = true;
    postPriority(std::move(item));
  }
  if (!writerRunning_) {
    Close(err_);
    co_return;
  }
  co_await (WaitClosed() || SleepFor(kDisconnectGrace * 2));
  Close(err_);
}

asio::awaitable<void> Transport::WaitClosed() {
  while (!closed_) {
    VEXIL_SSH_RETURN_IF_CANCELLED();
    co_await closedWake_.Wait();
  }
}

void Transport::Close(Error cause) {
  if (closed_) return;
  closed_ = true;
  if (!err_) err_ = cause ? cause : ErrConnectionClosed;
  stream_->Abort();
  queue_.clear();
  priority_.clear();
  queuedBytes_ = 0;
  writeWake_.Notify();
  roomWake_.Notify();
  kexWake_.Notify();
  closedWake_.Notify();
}

}  // namespace vexil::ssh
