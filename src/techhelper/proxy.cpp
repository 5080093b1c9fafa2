#include "techhelper/proxy.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "techhelper/loopback.hpp"

namespace vexil::techhelper {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// One relayed message per read of the local connection at most this long.
constexpr std::size_t kCopyBuffer = 64 * 1024;

asio::awaitable<void> copyStream(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    Result<std::size_t> n = co_await from->ReadSome(buf);
    if (!n) co_return;
    if (Error err = co_await to->Write(std::span<const std::uint8_t>(buf.data(), *n))) co_return;
  }
}

// Closes each stream in a task of its own and waits for all; errors other than net::ErrClosed
// are joined.
asio::awaitable<Error> closeAll(std::vector<std::shared_ptr<net::Stream>> streams) {
  if (streams.empty()) co_return Error{};
  auto ex = co_await asio::this_coro::executor;
  Channel<Error> results(ex, streams.size());
  for (auto& s : streams) {
    asio::co_spawn(
        ex,
        [](std::shared_ptr<net::Stream> s, Channel<Error> results) -> asio::awaitable<void> {
          Error err = co_await s->Close();
          results.TrySend(std::move(err));
        }(s, results),
        asio::detached);
  }
  std::vector<Error> errors;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    std::optional<Error> err = co_await results.Receive();
    if (err && *err && !Is(*err, net::ErrClosed)) errors.push_back(*err);
  }
  co_return Join(std::move(errors));
}

}  // namespace

Result<tcp::acceptor> listenLoopback(asio::any_io_executor ex, std::string_view address) {
  if (Error err = requireLoopback(address)) return err;
  Result<std::pair<std::string, std::string>> parts = splitHostPort(address);
  if (!parts) return parts.error();
  const auto& [host, portText] = *parts;
  unsigned long port = 0;
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(portText)) > 65535) {
    return Errorf("listen tcp %s: invalid port %q", address, portText);
  }
  boost::system::error_code ec;
  asio::ip::address ip = EqualFoldASCII(host, "localhost")
                             ? asio::ip::address(asio::ip::address_v4::loopback())
                             : asio::ip::make_address(host, ec);
  if (ec) return Errorf("listen tcp %s: %s", address, ec.message());
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  tcp::acceptor acceptor(ex);
  if (acceptor.open(ep.protocol(), ec) || acceptor.bind(ep, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return Errorf("listen tcp %s: %s", address, ec.message());
  }
  return acceptor;
}

Proxy::Proxy(tcp::acceptor listener, std::shared_ptr<Dialer> dialer, std::string deviceAddress)
    : listener_(std::move(listener)), dialer_(std::move(dialer)), deviceAddress_(std::move(deviceAddress)) {}

Result<std::shared_ptr<Proxy>> Proxy::New(tcp::acceptor listener, std::shared_ptr<Dialer> dialer,
                                          std::string deviceAddress) {
  if (!listener.is_open() || !dialer || deviceAddress.empty()) {
    boost::system::error_code ignored;
    listener.close(ignored);
    return ErrProxyIncomplete;
  }
  return std::make_shared<Proxy>(std::move(listener), std::move(dialer), std::move(deviceAddress));
}

std::string Proxy::Address() const {
  boost::system::error_code ec;
  tcp::endpoint ep = listener_.local_endpoint(ec);
  if (ec) return {};
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Error Proxy::closeListener() {
  if (!listener_.is_open()) return {};
  boost::system::error_code ec;
  listener_.close(ec);
  if (ec) return Errorf("close listener: %s", ec.message());
  return {};
}

asio::awaitable<Error> Proxy::CloseConnections() {
  std::vector<std::shared_ptr<net::Stream>> all(connections_.begin(), connections_.end());
  connections_.clear();
  co_return co_await closeAll(std::move(all));
}

asio::awaitable<Error> Proxy::Close() {
  Error listenerErr = closeListener();
  Error connErr = co_await CloseConnections();
  co_return Join(listenerErr, connErr);
}

asio::awaitable<Error> Proxy::Serve(Context ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  TaskGroup group(ex, ctx);

  // When ctx ends: close the listener (which ends the accept below) and every connection.
  Context::Registration watch = ctx.OnDone([weak = std::weak_ptr<Proxy>(self), ex] {
    asio::post(ex, [weak, ex] {
      auto proxy = weak.lock();
      if (!proxy) return;
      (void)proxy->closeListener();
      asio::co_spawn(
          ex, [](std::shared_ptr<Proxy> p) -> asio::awaitable<void> { (void)co_await p->CloseConnections(); }(proxy),
          asio::detached);
    });
  });

  Error result;
  for (;;) {
    auto [ec, socket] = co_await listener_.async_accept(kTok);
    if (ec) {
      if (!ctx.Done() && ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        result = Errorf("accept tcp %s: %s", Address(), ec.message());
      }
      break;
    }
    if (ctx.Done()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      break;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    group.Spawn(forward(group.Ctx(), net::TcpStream::New(std::move(socket))));
  }
  // Connection tasks watch the group's context: ending it closes what they hold.
  group.Cancel();
  (void)co_await group.Wait();
  watch.Reset();
  co_return result;
}

asio::awaitable<void> Proxy::forward(Context ctx, std::shared_ptr<net::TcpStream> local) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<net::Stream> localStream = local;
  track(localStream);

  Result<std::shared_ptr<net::Stream>> relayed = co_await dialer_->Dial(ctx, "tcp", deviceAddress_);
  if (!relayed) {
    untrack(localStream);
    local->Abort();
    co_return;
  }
  std::shared_ptr<net::Stream> remote = std::move(*relayed);
  if (ctx.Done() || !connections_.contains(localStream)) {
    // Ended while dialling: nothing is joined.
    untrack(localStream);
    local->Abort();
    (void)co_await remote->Close();
    co_return;
  }
  track(remote);

  Channel<int> done(ex, 2);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to, Channel<int> done) -> asio::awaitable<void> {
        co_await copyStream(from, to);
        done.TrySend(0);
      }(localStream, remote, done),
      asio::detached);
  asio::co_spawn(
      ex,
      [](std::shared_ptr<net::Stream> from, std::shared_ptr<net::TcpStream> to, Channel<int> done) -> asio::awaitable<void> {
        co_await copyStream(from, to);
        // The relay has ended: pass the end of the stream on to the local peer.
        boost::system::error_code ignored;
        to->Socket().shutdown(tcp::socket::shutdown_send, ignored);
        done.TrySend(1);
      }(remote, local, done),
      asio::detached);

  std::size_t finished = 0;
  {
    auto first = co_await (done.Receive() || ctx.Wait());
    if (first.index() == 0) ++finished;
  }
  if (untrack(remote)) (void)co_await remote->Close();
  remote->Abort();
  if (untrack(localStream)) (void)co_await local->Close();
  local->Abort();
  // The other copy ends now that both connections are closed.
  while (finished < 2) {
    if (!co_await done.Receive()) break;
    ++finished;
  }
}

// ---- lease deadline ---------------------------------------------------------------------

struct LeaseDeadline::State {
  explicit State(asio::any_io_executor ex) : timer(ex), expired(ex, 1) {}
  asio::steady_timer timer;
  Channel<bool> expired;  // closed once the deadline has passed
  std::function<Time()> now;
  bool armed = false;
  bool stopped = false;
  bool fired = false;
  std::uint64_t generation = 0;
};

LeaseDeadline::LeaseDeadline(asio::any_io_executor ex, std::function<Time()> now)
    : state_(std::make_shared<State>(std::move(ex))) {
  state_->now = now ? std::move(now) : [] { return Time::Now(); };
}

LeaseDeadline::~LeaseDeadline() { Stop(); }

Error LeaseDeadline::Renew(Time at) {
  State& s = *state_;
  const Time now = s.now();
  if (!at.After(now)) return ErrGrantExpiry;
  if (s.fired || s.stopped) return {};
  // Far-future expiries are held at a century: the steady clock cannot count further.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  std::chrono::nanoseconds left = at.Sub(now);
  if (left > kLongest) left = kLongest;
  s.armed = true;
  const std::uint64_t gen = ++s.generation;
  s.timer.expires_after(left);  // cancels the wait of the previous arming
  s.timer.async_wait([weak = std::weak_ptr<State>(state_), gen](const boost::system::error_code& ec) {
    auto state = weak.lock();
    if (!state || ec || state->generation != gen || state->stopped || state->fired) return;
    state->fired = true;
    state->expired.Close();
  });
  return {};
}

void LeaseDeadline::Stop() {
  State& s = *state_;
  s.stopped = true;
  s.timer.cancel();
}

asio::awaitable<void> LeaseDeadline::Wait() const {
  auto s = state_;
  if (s->fired) co_return;
  (void)co_await s->expired.Receive();
}

bool LeaseDeadline::Expired() const { return state_->fired; }

}  // namespace vexil::techhelper
