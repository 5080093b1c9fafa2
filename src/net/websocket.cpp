#include "net/websocket.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/tls_dial.hpp"

namespace vexil::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaskBufferSize = 64 * 1024;
constexpr std::size_t kMaxCloseReason = 123;  // a close frame's payload is at most 125 bytes
constexpr auto kProtocolCloseBound = std::chrono::seconds(5);

// The marker errors behind HandshakeStatus: one identity per status code.
const Error& StatusMarker(int code) {
  static const std::vector<Error> table = [] {
    std::vector<Error> t;
    t.reserve(1000);
    for (int i = 0; i < 1000; ++i) t.push_back(Error::New("HTTP " + std::to_string(i)));
    return t;
  }();
  return table[static_cast<std::size_t>(code)];
}

std::optional<int> FindStatus(const Error& err, int depth) {
  if (!err || depth > 64) return std::nullopt;
  const std::string& text = err.Message();
  if (text.size() == 8 && text.starts_with("HTTP ")) {
    int code = 0;
    bool digits = true;
    for (char c : text.substr(5)) {
      if (c < '0' || c > '9') digits = false;
      code = code * 10 + (c - '0');
    }
    if (digits && SameError(err, StatusMarker(code))) return code;
  }
  for (const Error& cause : err.Causes()) {
    if (auto code = FindStatus(cause, depth + 1)) return code;
  }
  return std::nullopt;
}

std::string CloseText(const CloseStatus& status) {
  std::string out = "websocket: close " + std::to_string(status.code);
  switch (status.code) {
    case 1000: out += " (normal)"; break;
    case 1001: out += " (going away)"; break;
    case 1002: out += " (protocol error)"; break;
    case 1003: out += " (unsupported data)"; break;
    case 1005: out += " (no status)"; break;
    case 1006: out += " (abnormal closure)"; break;
    case 1007: out += " (invalid payload data)"; break;
    case 1008: out += " (policy violation)"; break;
    case 1009: out += " (message too big)"; break;
    case 1010: out += " (mandatory extension missing)"; break;
    case 1011: out += " (internal server error)"; break;
    case 1015: out += " (TLS handshake error)"; break;
    default: break;
  }
  if (!status.reason.empty()) out += ": " + status.reason;
  return out;
}

// One writer at a time, in arrival order. Used on one executor thread.
class AsyncLock {
 public:
  explicit AsyncLock(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // False when the wait was cancelled; the lock is then not held.
  asio::awaitable<bool> Lock() {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    auto waiter = std::make_shared<Waiter>(ex_);
    waiter->timer.expires_at(Clock::time_point::max());
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(kTok);
    if (waiter->granted) co_return true;
    std::erase(waiters_, waiter);
    co_return false;
  }

  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock passes straight to the next writer
    next->timer.cancel();
  }

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool granted = false;
  };
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

struct WebSocket::Impl {
  Impl(asio::any_io_executor ex, TlsContextPtr tls_context)
      : tls(std::move(tls_context)), ws(ex, *tls), executor(ex), write_lock(ex), close_done(ex) {
    close_done.expires_at(Clock::time_point::max());
  }

  TlsContextPtr tls;  // outlives ws
  websocket::stream<detail::TlsStream> ws;
  asio::any_io_executor executor;
  std::size_t read_limit = 16 * 1024 * 1024;
  AsyncLock write_lock;
  bool aborted = false;
  bool close_started = false;   // our close frame is out (or going out)
  bool close_finished = false;  // our closing handshake has ended
  asio::steady_timer close_done;
  bool text_in_stream = false;
  std::optional<CloseStatus> peer_close;
  std::string remote;

  void NotePeerClose() {
    const websocket::close_reason& cr = ws.reason();
    CloseStatus status;
    status.code = cr.code == websocket::close_code::none ? kCloseNoStatus : static_cast<std::uint16_t>(cr.code);
    status.reason = std::string(cr.reason.data(), cr.reason.size());
    peer_close = std::move(status);
  }

  // The error for a failed read.
  Error ReadError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      NotePeerClose();
      if (close_started) return ErrClosed;
      return Error::Wrap(CloseText(*peer_close), {ErrPeerClosed});
    }
    if (aborted || close_started) return ErrClosed;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return ErrUnexpectedEOF;
    return Errorf("websocket: read: %s", detail::ErrorText(ec));
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::any_io_executor WebSocket::GetExecutor() const { return impl_->executor; }

void WebSocket::SetReadLimit(std::size_t bytes) { impl_->read_limit = bytes; }

std::optional<CloseStatus> WebSocket::PeerClose() const { return impl_->peer_close; }

std::string WebSocket::RemoteAddress() const { return impl_->remote; }

void WebSocket::Abort() {
  Impl& s = *impl_;
  if (s.aborted) return;
  s.aborted = true;
  beast::get_lowest_layer(s.ws).close();
}

asio::awaitable<Result<Message>> WebSocket::Read(Context ctx) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (s.aborted) co_return ErrClosed;
  if (ctx.Done()) co_return ctx.Err();
  std::weak_ptr<WebSocket> weak = self;
  detail::Watchdog watchdog(ctx, s.executor, [weak] {
    if (auto ws = weak.lock()) ws->Abort();
  });

  Message message;
  std::string& data = message.data;
  const std::size_t limit = s.read_limit;
  for (;;) {
    std::size_t want = kReadChunk;
    if (limit > 0) want = std::min(want, limit + 1 - data.size());
    const std::size_t old = data.size();
    data.resize(old + want);
    auto [ec, n] = co_await s.ws.async_read_some(asio::buffer(data.data() + old, want), kTok);
    data.resize(old + n);
    if (ec) {
      if (ctx.Done()) co_return ctx.Err();
      co_return s.ReadError(ec);
    }
    if (limit > 0 && data.size() > limit) {
      co_await closeWithin(kCloseMessageTooBig, "message too big");
      co_return ErrReadLimit;
    }
    if (s.ws.is_message_done()) break;
  }
  message.type = s.ws.got_text() ? MessageType::Text : MessageType::Binary;
  co_return message;
}

asio::awaitable<Result<std::size_t>> WebSocket::ReadSomeBinary(std::span<std::uint8_t> buffer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (s.text_in_stream) co_return ErrTextMessage;
  if (s.aborted) co_return ErrClosed;
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    auto [ec, n] = co_await s.ws.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTok);
    if (ec) {
      if (ec == websocket::error::closed && !s.close_started) {
        s.NotePeerClose();
        co_return ErrEOF;
      }
      co_return s.ReadError(ec);
    }
    if (s.ws.got_text()) {
      s.text_in_stream = true;
      co_await closeWithin(kCloseUnsupportedData, "text message in byte stream");
      co_return ErrTextMessage;
    }
    if (n > 0) co_return n;
    // An empty message or frame: wait for the next bytes.
  }
}

asio::awaitable<Error> WebSocket::Write(Context ctx, MessageType type, std::span<const std::uint8_t> data) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (s.aborted || s.close_started) co_return ErrClosed;
  if (ctx.Done()) co_return ctx.Err();
  std::weak_ptr<WebSocket> weak = self;
  detail::Watchdog watchdog(ctx, s.executor, [weak] {
    if (auto ws = weak.lock()) ws->Abort();
  });
  if (!co_await s.write_lock.Lock()) co_return ErrClosed;
  struct Unlock {
    AsyncLock& lock;
    ~Unlock() { lock.Unlock(); }
  } unlock{s.write_lock};
  if (s.aborted || s.close_started) co_return ErrClosed;
  s.ws.binary(type == MessageType::Binary);
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(data.data(), data.size()), kTok);
  (void)n;
  if (!ec) co_return Error{};
  if (ctx.Done()) co_return ctx.Err();
  if (s.aborted || s.close_started || ec == websocket::error::closed) co_return ErrClosed;
  co_return Errorf("websocket: write: %s", detail::ErrorText(ec));
}

asio::awaitable<Error> WebSocket::Close(std::uint16_t code, std::string reason) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (s.close_started) {
    if (!s.close_finished) co_await s.close_done.async_wait(kTok);
    co_return Error{};
  }
  if (s.aborted) co_return Error{};
  s.close_started = true;
  if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
  websocket::close_reason cr;
  cr.code = code;
  cr.reason = reason;
  // Bounded by the stream's timeout option (its handshake limit also covers the closing handshake).
  auto [ec] = co_await s.ws.async_close(cr, kTok);
  s.close_finished = true;
  s.close_done.cancel();
  if (!ec) {
    s.NotePeerClose();
    co_return Error{};
  }
  if (ec == websocket::error::closed || s.peer_close || s.aborted) co_return Error{};
  co_return Errorf("websocket: close: %s", detail::ErrorText(ec));
}

asio::awaitable<void> WebSocket::closeWithin(std::uint16_t code, std::string reason) {
  auto self = shared_from_this();
  std::weak_ptr<WebSocket> weak = self;
  asio::steady_timer bound(impl_->executor);
  bound.expires_after(kProtocolCloseBound);
  bound.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto ws = weak.lock()) ws->Abort();
  });
  Error ignored = co_await Close(code, std::move(reason));
  (void)ignored;
  bound.cancel();
}

// ---------------------------------------------------------------------------------------------

std::optional<int> HandshakeStatus(const Error& err) { return FindStatus(err, 0); }

std::string HandshakeResponse::Status() const {
  std::string out = std::to_string(status_code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

asio::awaitable<Result<std::shared_ptr<WebSocket>>> Dial(Context ctx, std::string url, DialOptions options,
                                                         HandshakeResponse* response) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return Errorf("websocket: parse %q: %s", url, parsed.error().message());
  if (parsed->scheme_id() != urls::scheme::wss) {
    co_return Errorf("websocket: unsupported URL scheme %q (wss only)", std::string(parsed->scheme()));
  }
  Result<detail::Target> target = detail::TargetFromURL(*parsed, "443");
  if (!target) co_return Errorf("websocket: %w", target.error());
  if (Error err = ValidateHeaders(options.headers)) co_return err;
  if (ctx.Done()) co_return ctx.Err();

  TlsContextPtr tls = options.tls;
  if (!tls) {
    Result<TlsContextPtr> def = DefaultClientTlsContext();
    if (!def) co_return def.error();
    tls = *def;
  }

  const Clock::time_point deadline = Clock::now() + options.handshake_timeout;
  // Named members rather than a structured binding: clang 14 (the fuzz build) cannot capture
  // bindings in the lambdas below.
  auto dial = WithDeadline(ctx, executor, deadline);
  Context& dial_ctx = dial.first;
  CancelFunc& cancel_dial = dial.second;
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel_dial};

  auto impl = std::make_unique<WebSocket::Impl>(executor, tls);
  auto& ws = impl->ws;
  asio::ip::tcp::resolver resolver(executor);
  detail::Watchdog watchdog(dial_ctx, executor, [&] {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  });
  auto failure = [&](const Error& cause, bool timed_out) -> Error {
    if (ctx.Done()) return ctx.Err();
    if (timed_out || dial_ctx.Done() || Clock::now() >= deadline) return Errorf("websocket: opening handshake: %w", ErrDeadlineExceeded);
    return cause;
  };

  // One deadline for connect, TLS and the upgrade.
  beast::get_lowest_layer(ws).expires_at(deadline);
  if (Error err = co_await detail::ConnectTls(ws.next_layer(), resolver, *target)) co_return failure(err, false);

  websocket::permessage_deflate no_deflate;
  no_deflate.client_enable = false;
  no_deflate.server_enable = false;
  ws.set_option(no_deflate);
  ws.set_option(websocket::stream_base::decorator(
      [fields = options.headers.Fields()](websocket::request_type& req) {
        for (const auto& [name, value] : fields) req.set(name, value);
      }));
  ws.auto_fragment(false);
  ws.read_message_max(0);  // message limits are counted by Read itself
  // A client masks what it sends through a buffer of this size, and every buffer's worth becomes
  // a TLS record and a socket write of its own: the default 4 KiB made bulk transfers cost a
  // system call per 4 KiB.
  ws.write_buffer_bytes(kMaskBufferSize);

  websocket::response_type answer;
  auto [hec] = co_await ws.async_handshake(answer, target->host_header, target->target, kTok);
  if (answer.result_int() != 0 && response != nullptr) {
    response->status_code = answer.result_int();
    response->reason = std::string(answer.reason());
    for (const auto& field : answer) response->headers.Add(field.name_string(), field.value());
  }
  if (hec) {
    if (hec == beast::error::timeout) co_return failure({}, true);
    const int status = answer.result_int();
    if (!ctx.Done() && !dial_ctx.Done() && status != 0 && status != 101) {
      std::string text = "websocket: bad handshake: " + std::to_string(status);
      if (!answer.reason().empty()) text += " " + std::string(answer.reason());
      std::vector<Error> causes{ErrBadHandshake};
      if (status > 0 && status < 1000) causes.push_back(StatusMarker(status));
      co_return Error::Wrap(std::move(text), std::move(causes));
    }
    co_return failure(Errorf("websocket: handshake: %s", detail::ErrorText(hec)), false);
  }

  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  boost::system::error_code ec;
  auto ep = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
  if (!ec) impl->remote = detail::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  co_return std::make_shared<WebSocket>(std::move(impl));
}

// ---------------------------------------------------------------------------------------------

namespace {

class MessageStream final : public Stream {
 public:
  MessageStream(std::shared_ptr<WebSocket> ws, const Context& ctx) : ws_(std::move(ws)) {
    std::weak_ptr<WebSocket> weak = ws_;
    auto ex = ws_->GetExecutor();
    registration_ = ctx.OnDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto ws = weak.lock()) ws->Abort();
      });
    });
  }

  asio::any_io_executor GetExecutor() const override { return ws_->GetExecutor(); }
  asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    return ws_->ReadSomeBinary(buffer);
  }
  asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override {
    return ws_->Write(Context::Background(), MessageType::Binary, data);
  }
  asio::awaitable<Error> Close() override { return ws_->Close(kCloseNormal, ""); }
  void Abort() override { ws_->Abort(); }
  std::string RemoteAddress() const override { return ws_->RemoteAddress(); }

 private:
  std::shared_ptr<WebSocket> ws_;
  Context::Registration registration_;
};

}  // namespace

std::shared_ptr<Stream> NewMessageStream(std::shared_ptr<WebSocket> ws, Context ctx) {
  return std::make_shared<MessageStream>(std::move(ws), ctx);
}

}  // namespace vexil::net
