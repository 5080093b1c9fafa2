#include "tools/devbridge/server.hpp"

#include <deque>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace vexil::devbridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr auto kRequestDeadline = std::chrono::seconds(30);
constexpr auto kShutdownDeadline = std::chrono::seconds(5);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
constexpr std::size_t kMaxCloseReason = 123;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

class BeastWsConn final : public WsConn, public std::enable_shared_from_this<BeastWsConn> {
 public:
  explicit BeastWsConn(TlsStream&& stream) : ws_(std::move(stream)) {}

  WsStream& Stream() { return ws_; }

  asio::awaitable<Result<net::Message>> Read() override {
    auto self = shared_from_this();
    if (aborted_) co_return net::ErrClosed;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTok);
    (void)n;
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      peer_close_ = net::CloseStatus{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
      co_return Error::Wrap("websocket: close " + std::to_string(peer_close_->code), {net::ErrPeerClosed});
    }
    if (ec) co_return aborted_ ? net::ErrClosed : Error::New("websocket: " + ec.message());
    net::Message m;
    m.type = ws_.got_text() ? net::MessageType::Text : net::MessageType::Binary;
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  asio::awaitable<Error> Write(net::MessageType type, std::string data) override {
    auto self = shared_from_this();
    while (writing_ && !aborted_ && !closing_) {
      auto waiter = std::make_shared<asio::steady_timer>(ws_.get_executor(), asio::steady_timer::time_point::max());
      waiters_.push_back(waiter);
      co_await waiter->async_wait(kTok);
    }
    if (aborted_ || closing_) co_return net::ErrClosed;
    writing_ = true;
    ws_.binary(type == net::MessageType::Binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTok);
    (void)n;
    writing_ = false;
    wakeOneWriter();
    if (ec) co_return Error::New("websocket: " + ec.message());
    co_return Error{};
  }

  asio::awaitable<void> Close(std::uint16_t code, std::string reason) override {
    auto self = shared_from_this();
    if (closing_ || aborted_) co_return;
    closing_ = true;
    wakeAllWriters();
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(cr, kTok);
    if (ec) Abort();
  }

  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    beast::get_lowest_layer(ws_).close();
    wakeAllWriters();
  }

  std::optional<net::CloseStatus> PeerClose() const override { return peer_close_; }

 private:
  void wakeOneWriter() {
    if (waiters_.empty()) return;
    waiters_.front()->cancel();
    waiters_.pop_front();
  }
  void wakeAllWriters() {
    for (auto& w : waiters_) w->cancel();
    waiters_.clear();
  }

  WsStream ws_;
  bool writing_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
  std::optional<net::CloseStatus> peer_close_;
};

HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  std::string_view target = req.target();
  auto parsed = boost::urls::parse_origin_form(target);
  if (parsed) {
    r.path = std::string(parsed->path());
    if (parsed->has_query()) r.query = std::string(parsed->encoded_query());
  } else {
    r.path = std::string(target.substr(0, target.find('?')));
  }
  for (const auto& field : req) r.headers.Add(field.name_string(), field.value());
  r.body = req.body();
  return r;
}

http::response<http::string_body> toResponse(const HttpAnswer& answer) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(answer.status));
  res.set(http::field::server, "vexil-devbridge");
  for (const auto& [name, value] : answer.headers.Fields()) res.set(name, value);
  res.body() = answer.body;
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kTok);
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& ioc, ServerConfig config) : ioc(ioc), config(std::move(config)) {}

  asio::io_context& ioc;
  ServerConfig config;
  std::vector<std::pair<std::unique_ptr<tcp::acceptor>, std::string>> public_acceptors;  // with their origin
  std::unique_ptr<tcp::acceptor> admin_acceptor;
  std::uint16_t port = 0;
  std::uint16_t second_port = 0;
  std::uint16_t admin_port = 0;
  bool stopped = false;
  std::map<std::uint64_t, std::function<void()>> live;  // abort functions of open connections
  std::uint64_t next_id = 1;

  // Keeps a connection's abort function registered for its lifetime.
  struct Track {
    Track(Impl& impl, std::function<void()> abort) : impl(impl), id(impl.next_id++) { impl.live[id] = std::move(abort); }
    ~Track() { impl.live.erase(id); }
    void Set(std::function<void()> abort) { impl.live[id] = std::move(abort); }
    Impl& impl;
    std::uint64_t id;
  };

  // origin: the Bridge URL of a public listener; empty for the admin listener.
  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, bool admin, std::string origin) {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        co_await pause(std::chrono::milliseconds(50));  // for example out of descriptors
        continue;
      }
      if (admin) {
        asio::co_spawn(ioc, serveAdmin(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ioc, servePublic(std::move(socket), origin), asio::detached);
      }
    }
  }

  asio::awaitable<void> servePublic(tcp::socket socket, std::string origin) {
    auto self = shared_from_this();
    socket.set_option(tcp::no_delay(true));
    const bool alternate = config.alternate_tls && config.use_alternate && config.use_alternate();
    TlsStream stream(beast::tcp_stream(std::move(socket)), alternate ? *config.alternate_tls : *config.tls);
    Track track(*this, [&stream] { beast::get_lowest_layer(stream).close(); });

    beast::get_lowest_layer(stream).expires_after(kRequestDeadline);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTok);
    if (hec) co_return;

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTok);
    (void)n;
    if (rec) {
      if (rec == http::error::body_limit || rec == http::error::header_limit) {
        HttpAnswer tooLarge = HttpAnswer::Failure(413, "request too large");
        co_await answer(stream, tooLarge);
      }
      co_return;
    }
    http::request<http::string_body> req = parser.release();
    HttpRequest request = toRequest(req);
    request.origin = origin;

    if (websocket::is_upgrade(req)) {
      WsDecision decision = config.routes->Upgrade(request);
      if (decision.refuse || !decision.run) {
        // Named first: an aggregate temporary inside co_await is destroyed twice by g++ 12.
        HttpAnswer refusal = decision.refuse ? *decision.refuse : HttpAnswer::Failure(500, "no handler");
        co_await answer(stream, refusal);
        co_return;
      }
      auto conn = std::make_shared<BeastWsConn>(std::move(stream));
      track.Set([conn] { conn->Abort(); });
      WsStream& ws = conn->Stream();
      beast::get_lowest_layer(ws).expires_never();
      ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "vexil-devbridge"); }));
      ws.read_message_max(kMessageLimit);
      ws.auto_fragment(false);
      auto [aec] = co_await ws.async_accept(req, kTok);
      if (aec) co_return;
      co_await decision.run(conn);
      conn->Abort();
      co_return;
    }

    HttpAnswer served = config.routes->Serve(request);
    co_await answer(stream, served);
  }

  asio::awaitable<void> answer(TlsStream& stream, const HttpAnswer& a) {
    co_await pause(a.delay);
    auto res = toResponse(a);
    beast::get_lowest_layer(stream).expires_after(kRequestDeadline);
    auto [wec, n] = co_await http::async_write(stream, res, kTok);
    (void)n;
    if (!wec) {
      beast::get_lowest_layer(stream).expires_after(kShutdownDeadline);
      auto [sec] = co_await stream.async_shutdown(kTok);
      (void)sec;
    }
    beast::get_lowest_layer(stream).close();
  }

  asio::awaitable<void> serveAdmin(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    Track track(*this, [&stream] { stream.close(); });
    stream.expires_after(kRequestDeadline);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTok);
    (void)n;
    if (rec) co_return;
    HttpAnswer a = config.admin_routes->Serve(toRequest(parser.get()));
    co_await pause(a.delay);
    auto res = toResponse(a);
    stream.expires_after(kRequestDeadline);
    auto [wec, wn] = co_await http::async_write(stream, res, kTok);
    (void)wec;
    (void)wn;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }
};

namespace {

Result<std::unique_ptr<tcp::acceptor>> listenOn(asio::io_context& ioc, const std::string& address, std::uint16_t port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Errorf("listen on %s: %s", address, ec.message());
  tcp::endpoint endpoint(addr, port);
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) {
    if (addr.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    ec.clear();
    acceptor->bind(endpoint, ec);
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string shown = addr.is_v6() ? "[" + address + "]" : address;
    return Errorf("listen on %s:%d: %s", shown, static_cast<int>(port), ec.message());
  }
  return acceptor;
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(asio::io_context& ioc, ServerConfig config) {
  if (!config.tls || !config.routes || !config.admin_routes) return Errorf("server configuration is incomplete");
  auto impl = std::make_shared<Impl>(ioc, std::move(config));

  // One public origin: 127.0.0.1 and, since "localhost" may resolve to ::1 first, ::1 when the
  // system has IPv6 loopback. Its port (the kernel's pick for 0).
  auto listenPublic = [&impl, &ioc](std::uint16_t wanted) -> Result<std::uint16_t> {
    Result<std::unique_ptr<tcp::acceptor>> v4 = listenOn(ioc, "127.0.0.1", wanted);
    if (!v4) return v4.error();
    const std::uint16_t port = (*v4)->local_endpoint().port();
    impl->public_acceptors.emplace_back(std::move(*v4), OriginURL(port));
    if (Result<std::unique_ptr<tcp::acceptor>> v6 = listenOn(ioc, "::1", port); v6) {
      impl->public_acceptors.emplace_back(std::move(*v6), OriginURL(port));
    }
    return port;
  };
  Result<std::uint16_t> first = listenPublic(impl->config.port);
  if (!first) return first.error();
  impl->port = *first;
  if (impl->config.second_port) {
    Result<std::uint16_t> second = listenPublic(*impl->config.second_port);
    if (!second) return second.error();
    impl->second_port = *second;
  }
  Result<std::unique_ptr<tcp::acceptor>> admin = listenOn(ioc, "127.0.0.1", impl->config.admin_port);
  if (!admin) return admin.error();
  impl->admin_port = (*admin)->local_endpoint().port();
  impl->admin_acceptor = std::move(*admin);

  for (auto& [acceptor, origin] : impl->public_acceptors) {
    asio::co_spawn(ioc, impl->acceptLoop(*acceptor, false, origin), asio::detached);
  }
  asio::co_spawn(ioc, impl->acceptLoop(*impl->admin_acceptor, true, std::string()), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }
std::uint16_t Server::SecondPort() const { return impl_->second_port; }
std::uint16_t Server::AdminPort() const { return impl_->admin_port; }

std::string OriginURL(std::uint16_t port) { return "https://localhost:" + std::to_string(port); }

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  beast::error_code ec;
  for (auto& [a, origin] : impl_->public_acceptors) a->close(ec);
  if (impl_->admin_acceptor) impl_->admin_acceptor->close(ec);
  auto live = impl_->live;  // aborting may end connections, which unregister themselves
  for (auto& [id, abort] : live) abort();
}

}  // namespace vexil::devbridge
