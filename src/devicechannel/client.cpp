#include "devicechannel/client.hpp"

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/crypto.hpp"
#include "base/task_group.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "devicechannel/payloads.hpp"
#include "net/websocket.hpp"

namespace vexil::devicechannel {

namespace asio = boost::asio;
namespace urls = boost::urls;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

const Error ErrBinaryMessage = NewSentinel("unexpected binary message");

}  // namespace

Result<std::string> EndpointURL(std::string_view bridgeURL) {
  std::optional<urls::url_view> parsed = ParseHTTPSURL(bridgeURL, HTTPSURLRule::kSchemeAndHost);
  if (!parsed) return ErrInvalidBridgeURL;
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  path.append(kChannelPath);
  urls::url out(*parsed);
  out.set_scheme("wss");
  out.set_path(path);
  out.remove_fragment();
  return std::string(out.buffer());
}

Client::~Client() { SecureWipe(DeviceCredential); }

asio::awaitable<Error> Client::Run(Context ctx, Resume resume) {
  if (ResumeState) resume = ResumeState();
  Result<std::string> endpoint = EndpointURL(BridgeURL);
  if (!endpoint) co_return endpoint.error();

  // Only the client's TLS settings matter: the WebSocket client never follows redirects.
  net::DialOptions options;
  options.handshake_timeout = kHandshakeTimeout;
  if (HTTPClient) options.tls = HTTPClient->Options().tls;
  {
    std::string bearer = "Bearer " + encoding::Base64URL(DeviceCredential);
    options.headers.Set("Authorization", bearer);
    SecureWipe(bearer);
  }
  net::HandshakeResponse answer;
  Result<std::shared_ptr<net::WebSocket>> dialed = co_await net::Dial(ctx, std::move(*endpoint), std::move(options), &answer);
  if (!dialed) {
    if (answer.status_code == 0) {
      if (std::optional<int> status = net::HandshakeStatus(dialed.error())) answer.status_code = *status;
    }
    if (answer.status_code == 0) co_return Errorf("connect device channel: %w", dialed.error());
    if (answer.status_code == 401) co_return Errorf("%w: Bridge returned %s", ErrCredentialRejected, answer.Status());
    co_return Errorf("connect device channel: Bridge returned %s", answer.Status());
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*dialed);
  if (OnConnected) OnConnected();
  ws->SetReadLimit(kReadLimit);
  conn_ = ws;

  auto ex = co_await asio::this_coro::executor;
  TaskGroup tasks(ex, ctx);  // its context is the connection's: heartbeats, handlers, updates
  const Context connCtx = tasks.Ctx();

  Error result;
  Result<Message> resumeMessage = New(kDeviceResume, resume.BootID + "-resume", resume, Time::Now());
  if (!resumeMessage) {
    result = resumeMessage.error();
  } else if (Error err = co_await Send(connCtx, std::move(*resumeMessage))) {
    result = err;
  } else {
    std::chrono::nanoseconds interval = HeartbeatInterval;
    if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultHeartbeatInterval;
    Heartbeat base{resume.DeviceID, resume.HostVersion, resume.BootID, 0};
    tasks.Spawn(heartbeatLoop(connCtx, ws, std::move(base), interval));

    for (;;) {
      Result<net::Message> read = co_await ws->Read(ctx);
      if (!read) {
        result = ctx.Done() ? ctx.Err() : Errorf("read device channel: %w", read.error());
        break;
      }
      if (read->type != net::MessageType::Text) {
        result = Errorf("read device channel: %w", ErrBinaryMessage);
        break;
      }
      Message message;
      if (Error err = json::Decode(read->data, message)) {
        result = Errorf("read device channel: %w", err);
        break;
      }
      if (Error err = message.Validate()) {
        result = err;
        break;
      }
      if (Handler) {
        if (Error err = co_await Handler(connCtx, std::move(message))) {
          result = err;
          break;
        }
      }
    }
  }

  // The finish order: heartbeats stopped, connection cleared, OnDisconnected, then the close.
  tasks.Cancel();
  (void)co_await tasks.Wait();
  if (conn_ == ws) conn_.reset();
  if (OnDisconnected) OnDisconnected();
  (void)co_await ws->Close(net::kCloseNormal, std::string(kCloseReason));
  co_return result;
}

asio::awaitable<Error> Client::Send(Context ctx, Message message) {
  auto ex = co_await asio::this_coro::executor;
  auto [limited, cancel] = WithTimeout(ctx, ex, kSendTimeout);
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  if (Error err = message.Validate()) co_return err;
  std::shared_ptr<net::WebSocket> ws = conn_;
  if (!ws) co_return ErrNotConnected;
  Result<std::string> text = json::Encode(message);
  if (!text) co_return Errorf("write device channel: %w", text.error());
  if (Error err = co_await ws->Write(limited, net::MessageType::Text, AsBytes(*text))) {
    co_return Errorf("write device channel: %w", err);
  }
  co_return Error{};
}

asio::awaitable<Error> Client::heartbeatLoop(Context ctx, std::shared_ptr<net::WebSocket> ws, Heartbeat base,
                                             std::chrono::nanoseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  std::int64_t count = 0;
  for (;;) {
    next += step;
    timer.expires_at(next);
    co_await (timer.async_wait(kTok) || ctx.Wait());
    if (ctx.Done()) co_return Error{};
    const auto tick = std::chrono::steady_clock::now();
    // A tick that came late drops the ticks it missed, as a ticker does.
    while (next + step <= tick) next += step;
    ++count;
    Heartbeat payload = base;
    payload.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(tick - start).count();
    Result<Message> message =
        New(kDeviceHeartbeat, base.BootID + "-heartbeat-" + std::to_string(count), payload, Time::Now());
    Error err;
    if (!message) {
      err = message.error();
    } else {
      err = co_await Send(ctx, std::move(*message));
    }
    if (err) {
      if (ctx.Done()) co_return Error{};
      ws->Abort();  // the read loop fails and ends the connection
      co_return err;
    }
  }
}

}  // namespace vexil::devicechannel
