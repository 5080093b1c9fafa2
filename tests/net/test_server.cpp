#include "test_server.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vexil::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

DevCertificate Must(Result<DevCertificate> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

}  // namespace

const TestPki& Pki() {
  static const TestPki pki = [] {
    TestPki p;
    Result<DevCertificates> main = NewDevCertificates();
    if (!main) throw std::runtime_error(main.error().Message());
    p.main = *main;
    DevCertificate other_ca = Must(NewDevCA("Untrusted Test CA"));
    p.other_server = Must(IssueDevServerCertificate(other_ca));
    p.wrong_name = Must(IssueDevServerCertificate(p.main.ca, {"elsewhere.example", {"elsewhere.example"}, {}}));
    p.names_only = Must(IssueDevServerCertificate(p.main.ca, {"localhost", {"localhost"}, {}}));
    p.ca_file = std::filesystem::temp_directory_path() / ("vexil-net-test-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(p.ca_file) << p.main.ca.cert_pem;
    ::setenv("SSL_CERT_FILE", p.ca_file.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    static const std::filesystem::path remove_at_exit = p.ca_file;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(remove_at_exit, ec);
    });
    return p;
  }();
  return pki;
}

// ---------------------------------------------------------------------------------------------

namespace {

class SocketImpl final : public ServerSocket {
 public:
  explicit SocketImpl(TlsStream stream) : ws_(std::move(stream)) {}
  websocket::stream<TlsStream>& ws() { return ws_; }

  asio::awaitable<Result<ServerMessage>> Read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTok);
    (void)n;
    if (ec) {
      if (ec == websocket::error::closed) {
        CloseStatus status;
        status.code = ws_.reason().code == 0 ? kCloseNoStatus : static_cast<std::uint16_t>(ws_.reason().code);
        status.reason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        peer_close_ = status;
      }
      co_return Errorf("server read: %s", ec.message());
    }
    ServerMessage m;
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  asio::awaitable<Error> Write(bool text, std::string data) override {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTok);
    (void)n;
    if (ec) co_return Errorf("server write: %s", ec.message());
    co_return Error{};
  }

  asio::awaitable<Error> Close(std::uint16_t code, std::string reason) override {
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await ws_.async_close(cr, kTok);
    if (ec) co_return Errorf("server close: %s", ec.message());
    co_return Error{};
  }

  std::optional<CloseStatus> PeerClose() const override { return peer_close_; }

 private:
  websocket::stream<TlsStream> ws_;
  std::optional<CloseStatus> peer_close_;
};

ServerRequest ToServerRequest(const http::request<http::string_body>& req) {
  ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.Add(f.name_string(), f.value());
  out.body = req.body();
  return out;
}

asio::awaitable<void> HangForever() {
  asio::steady_timer forever(co_await asio::this_coro::executor);
  forever.expires_at(std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(kTok);
}

asio::awaitable<void> SendReply(TlsStream& stream, const ServerReply& reply) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  for (const auto& [name, value] : reply.headers.Fields()) res.insert(name, value);
  res.body() = reply.body;
  if (reply.chunked) {
    res.chunked(true);
  } else {
    res.prepare_payload();
  }
  res.keep_alive(false);
  co_await http::async_write(stream, res, kTok);
  co_await stream.async_shutdown(kTok);
}

}  // namespace

struct TestServer::State : std::enable_shared_from_this<TestServer::State> {
  State(asio::io_context& io, TlsContextPtr tls_ctx) : acceptor(io), tls(std::move(tls_ctx)) {}
  tcp::acceptor acceptor;
  TlsContextPtr tls;
  TestServer* owner = nullptr;
  std::vector<ServerRequest> requests;

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    auto self = shared_from_this();
    TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTok);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, kTok);
    (void)n;
    if (rec || owner == nullptr) co_return;
    http::request<http::string_body> req = parser.release();
    ServerRequest request = ToServerRequest(req);
    requests.push_back(request);

    if (websocket::is_upgrade(req)) {
      ServerReply reply;
      reply.status = 101;
      if (owner->on_upgrade) reply = owner->on_upgrade(request);
      if (reply.hang) {
        co_await HangForever();
        co_return;
      }
      if (reply.status != 101) {
        co_await SendReply(stream, reply);
        co_return;
      }
      auto socket_impl = std::make_shared<SocketImpl>(std::move(stream));
      socket_impl->ws().read_message_max(64 * 1024 * 1024);
      auto [aec] = co_await socket_impl->ws().async_accept(req, kTok);
      if (aec) co_return;
      if (owner && owner->on_socket) co_await owner->on_socket(socket_impl);
      co_return;
    }
    ServerReply reply;
    reply.status = 404;
    if (owner->on_http) reply = owner->on_http(request);
    if (reply.hang) {
      co_await HangForever();
      co_return;
    }
    co_await SendReply(stream, reply);
  }
};

TestServer::TestServer(asio::io_context& io, const DevCertificate& cert, std::string address) {
  Result<TlsContextPtr> tls = NewServerTlsContext(cert);
  if (!tls) throw std::runtime_error(tls.error().Message());
  state_ = std::make_shared<State>(io, *tls);
  state_->owner = this;
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(address), 0);
  state_->acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) state_->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    state_->acceptor.close(ec);
    return;
  }
  asio::co_spawn(io, state_->AcceptLoop(), asio::detached);
}

TestServer::~TestServer() {
  state_->owner = nullptr;
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

bool TestServer::Listening() const { return state_->acceptor.is_open(); }

std::uint16_t TestServer::Port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::string TestServer::URL(std::string_view scheme, std::string_view path, std::string_view host) const {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(scheme) + "://" + h + ":" + std::to_string(Port()) + std::string(path);
}

const std::vector<ServerRequest>& TestServer::Requests() const { return state_->requests; }

// ---------------------------------------------------------------------------------------------

struct SilentServer::State : std::enable_shared_from_this<SilentServer::State> {
  explicit State(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  std::vector<tcp::socket> held;

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (ec) co_return;
      held.push_back(std::move(socket));
    }
  }
};

SilentServer::SilentServer(asio::io_context& io) : state_(std::make_shared<State>(io)) {
  asio::co_spawn(io, state_->AcceptLoop(), asio::detached);
}

SilentServer::~SilentServer() {
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

std::uint16_t SilentServer::Port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace vexil::net::testing
