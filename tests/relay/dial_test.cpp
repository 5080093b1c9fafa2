// Relay dials against a real TLS WebSocket server on loopback, trusted through a test CA named by
// SSL_CERT_FILE: the endpoint and headers on the wire, the admission window, hidden handshake
// failures, and a byte stream that survives any framing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "net/dev_cert.hpp"
#include "net/websocket.hpp"
#include "relay/relay.hpp"
#include "relay/run_co.hpp"

namespace vexil::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using relaytest::RunCo;

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// ---- test CA, trusted by every client context of this process ------------------------------

std::optional<net::DevCertificates> g_pki;

class TrustTestCA : public ::testing::Environment {
 public:
  void SetUp() override {
    Result<net::DevCertificates> pki = net::NewDevCertificates();
    ASSERT_TRUE(pki.ok()) << pki.error().Message();
    dir_ = std::filesystem::temp_directory_path() / ("vexil-relay-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const auto ca = dir_ / "ca.pem";
    std::ofstream(ca) << pki->ca.cert_pem;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    g_pki.emplace(std::move(*pki));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new TrustTestCA);

// ---- a relay endpoint on loopback --------------------------------------------------------------

enum class Mode {
  Echo,      // upgrade, then send back every byte received, re-framed into kEchoChunk messages
  Redirect,  // answer the upgrade with 302 to another path
  Forbid,    // answer the upgrade with 403
  Text,      // upgrade, then send one text message
};

constexpr std::size_t kEchoChunk = 7001;

struct Seen {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct ServerState {
  Mode mode = Mode::Echo;
  std::size_t echo_total = 0;  // the echo flushes its last partial chunk once this many arrived
  std::vector<Seen> requests;
  std::string received;                       // binary payload bytes, in order
  std::optional<std::uint16_t> close_code;    // the client's close frame
  bool session_done = false;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

asio::awaitable<void> serveSession(std::shared_ptr<ServerState> st, net::TlsContextPtr tls, tcp::socket socket) {
  TlsStream stream(std::move(socket), *tls);
  beast::get_lowest_layer(stream).expires_after(relaytest::kBound);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTok);
  if (hec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [rec, rn] = co_await http::async_read(stream, buffer, req, kTok);
  (void)rn;
  if (rec) co_return;
  Seen seen;
  seen.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name = LowerASCII(field.name_string());
    seen.headers[name] = std::string(field.value());
  }
  st->requests.push_back(std::move(seen));

  if (st->mode == Mode::Redirect || st->mode == Mode::Forbid) {
    http::response<http::string_body> res;
    res.version(req.version());
    if (st->mode == Mode::Redirect) {
      res.result(http::status::found);
      res.set(http::field::location, "/elsewhere");
    } else {
      res.result(http::status::forbidden);
    }
    res.body() = "not here";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTok);
    (void)wec;
    (void)wn;
    auto [sec] = co_await stream.async_shutdown(kTok);
    (void)sec;
    st->session_done = true;
    co_return;
  }

  beast::get_lowest_layer(stream).expires_never();
  websocket::stream<TlsStream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [aec] = co_await ws.async_accept(req, kTok);
  if (aec) co_return;

  if (st->mode == Mode::Text) {
    ws.text(true);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(std::string_view("hello")), kTok);
    (void)wec;
    (void)wn;
  }
  std::string pending;
  for (;;) {
    beast::flat_buffer msg;
    auto [ec, n] = co_await ws.async_read(msg, kTok);
    (void)n;
    if (ec) {
      if (ec == websocket::error::closed) st->close_code = static_cast<std::uint16_t>(ws.reason().code);
      break;
    }
    std::string data = beast::buffers_to_string(msg.data());
    if (!ws.got_binary()) continue;
    st->received += data;
    if (st->mode != Mode::Echo) continue;
    pending += data;
    while (pending.size() >= kEchoChunk || (!pending.empty() && st->received.size() >= st->echo_total)) {
      const std::size_t take = std::min(pending.size(), kEchoChunk);
      ws.binary(true);
      auto [wec, wn] = co_await ws.async_write(asio::buffer(pending.data(), take), kTok);
      (void)wn;
      if (wec) break;
      pending.erase(0, take);
    }
  }
  st->session_done = true;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> st, net::TlsContextPtr tls,
                                 std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTok);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serveSession(st, tls, std::move(socket)), asio::detached);
  }
}

class RelayServer {
 public:
  explicit RelayServer(asio::io_context& io) : state(std::make_shared<ServerState>()) {
    Result<net::TlsContextPtr> tls = net::NewServerTlsContext(g_pki->server);
    if (!tls) throw std::runtime_error(tls.error().Message());
    acceptor_ = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io, acceptLoop(state, *tls, acceptor_), asio::detached);
  }
  ~RelayServer() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }

  // The Bridge origin of this server with the given path (and anything else after the port).
  std::string Origin(std::string_view rest = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }

  std::shared_ptr<ServerState> state;

 private:
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// Runs the io_context until cond holds (bounded).
template <class F>
bool RunUntil(asio::io_context& io, F cond) {
  io.restart();
  const auto limit = std::chrono::steady_clock::now() + relaytest::kBound;
  while (!cond() && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
  return cond();
}

const Time kNow = Time::Date(2030, 1, 2, 3, 4, 5, 600);

Offer NewOffer(std::chrono::nanoseconds valid_for = 30s) {
  Offer o;
  o.connection_id = "conn-1";
  o.ticket = "ticket-1";
  o.expires_at = kNow.Add(valid_for);
  return o;
}

DialOptions FixedClock() {
  DialOptions o;
  o.now = [] { return kNow; };
  return o;
}

class RelayDialTest : public ::testing::Test {
 protected:
  asio::io_context io;
  RelayServer server{io};

  Result<std::shared_ptr<Conn>> DialHost(Context ctx, std::string origin, std::string role, std::string credential,
                                         Offer offer, DialOptions options = FixedClock()) {
    std::optional<Result<std::shared_ptr<Conn>>> out;
    RunCo(io, [](auto* out, Context ctx, std::string origin, std::string role, std::string credential, Offer offer,
                 DialOptions options) -> asio::awaitable<void> {
      out->emplace(co_await Dial(ctx, origin, role, credential, offer, options));
    }(&out, ctx, std::move(origin), std::move(role), std::move(credential), std::move(offer), std::move(options)));
    return std::move(*out);
  }
};

// ---- tests ------------------------------------------------------------------------------------

TEST(RelayEndpointTest, EndpointURLs) {
  struct Case {
    const char* origin;
    std::string_view role;
    const char* want;
  };
  const Case cases[] = {
      {"https://bridge.example", kRoleHost, "wss://bridge.example/api/v1/relay/host"},
      {"https://bridge.example/", kRoleHost, "wss://bridge.example/api/v1/relay/host"},
      {"https://bridge.example/prefix", kRoleHost, "wss://bridge.example/prefix/api/v1/relay/host"},
      {"https://bridge.example/prefix/", kRoleTechnician, "wss://bridge.example/prefix/api/v1/relay/technician"},
      {"https://bridge.example/a/b///", kRoleHost, "wss://bridge.example/a/b/api/v1/relay/host"},
      {"HTTPS://bridge.example:8443", kRoleTechnician, "wss://bridge.example:8443/api/v1/relay/technician"},
      {"https://[::1]:9443/p%20q/", kRoleHost, "wss://[::1]:9443/p%20q/api/v1/relay/host"},
      {"https://bridge.example/?", kRoleHost, "wss://bridge.example/api/v1/relay/host"},
      {"https://bridge.example/#", kRoleHost, "wss://bridge.example/api/v1/relay/host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    Result<std::string> url = EndpointURL(c.origin, c.role);
    ASSERT_TRUE(url.ok()) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(RelayEndpointTest, RefusedOriginsAndRoles) {
  struct Case {
    const char* origin;
    std::string_view role;
    const Error* want;
  };
  const Case cases[] = {
      {"http://bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"wss://bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"/relative/path", kRoleHost, &ErrInvalidOrigin},
      {"https:bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"https://", kRoleHost, &ErrInvalidOrigin},
      {"https://:443", kRoleHost, &ErrInvalidOrigin},
      {"https://user@bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"https://user:pw@bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"https://@bridge.example", kRoleHost, &ErrInvalidOrigin},
      {"https://bridge.example/?a=1", kRoleHost, &ErrInvalidOrigin},
      {"https://bridge.example#frag", kRoleHost, &ErrInvalidOrigin},
      {"https://bridge example", kRoleHost, &ErrInvalidOrigin},
      {"", kRoleHost, &ErrInvalidOrigin},
      // The origin is checked before the role.
      {"http://bridge.example", "admin", &ErrInvalidOrigin},
      {"https://bridge.example", "admin", &ErrInvalidRole},
      {"https://bridge.example", "", &ErrInvalidRole},
      {"https://bridge.example", "Host", &ErrInvalidRole},
      {"https://bridge.example", "host/../x", &ErrInvalidRole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + std::string(c.role));
    Result<std::string> url = EndpointURL(c.origin, c.role);
    ASSERT_FALSE(url.ok()) << *url;
    EXPECT_TRUE(SameError(url.error(), *c.want)) << url.error().Message();
  }
  EXPECT_EQ(ErrInvalidOrigin.Message(), "relay requires an absolute HTTPS Bridge origin");
  EXPECT_EQ(ErrInvalidRole.Message(), "invalid relay role");
}

TEST_F(RelayDialTest, HostHandshakeCarriesTheEndpointAndHeaders) {
  struct Case {
    const char* path;
    const char* want_target;
  };
  const Case cases[] = {
      {"", "/api/v1/relay/host"},
      {"/", "/api/v1/relay/host"},
      {"/bridge/", "/bridge/api/v1/relay/host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server.state->requests.clear();
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::shared_ptr<Conn>> conn = DialHost(ctx, server.Origin(c.path), "host", "cred-XYZ", NewOffer());
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_TRUE(IsRelayed(conn->get()));
    EXPECT_EQ((*conn)->ConnectionID(), "conn-1");
    ASSERT_EQ(server.state->requests.size(), 1u);
    const Seen& seen = server.state->requests[0];
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer cred-XYZ");
    EXPECT_EQ(seen.headers.at("x-vexil-relay-connection"), "conn-1");
    EXPECT_EQ(seen.headers.at("x-vexil-relay-ticket"), "ticket-1");
    EXPECT_EQ(seen.headers.count("sec-websocket-protocol"), 0u) << "no subprotocol is offered";
    EXPECT_EQ(seen.headers.count("sec-websocket-extensions"), 0u) << "no compression is negotiated";
    cancel();
  }
}

TEST_F(RelayDialTest, TechnicianStreamDialSendsNoAuthorization) {
  Result<std::string> url = EndpointURL(server.Origin("/x"), kRoleTechnician);
  ASSERT_TRUE(url.ok());
  std::optional<Result<std::shared_ptr<Conn>>> conn;
  RunCo(io, [](auto* out, std::string url) -> asio::awaitable<void> {
    net::Headers headers = RequestHeaders(kRoleTechnician, "must-not-be-sent", "conn-9", "ticket-9");
    StreamDialOptions options;
    out->emplace(co_await DialStream(Context::Background(), url, headers, options, "conn-9"));
    if (*out && **out) {
      Error ignored = co_await (***out)->Close();
      (void)ignored;
    }
  }(&conn, *url));
  ASSERT_TRUE(conn->ok()) << conn->error().Message();
  ASSERT_EQ(server.state->requests.size(), 1u);
  const Seen& seen = server.state->requests[0];
  EXPECT_EQ(seen.target, "/x/api/v1/relay/technician");
  EXPECT_EQ(seen.headers.count("authorization"), 0u);
  EXPECT_EQ(seen.headers.at("x-vexil-relay-connection"), "conn-9");
  EXPECT_EQ(seen.headers.at("x-vexil-relay-ticket"), "ticket-9");
}

TEST_F(RelayDialTest, AdmissionWindowAndMissingFields) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds valid_for;
    std::string credential, connection_id, ticket;
    bool admitted;
  };
  const Case cases[] = {
      {"expires now", 0s, "cred", "c", "t", false},
      {"expired", -1ns, "cred", "c", "t", false},
      {"one nanosecond left", 1ns, "cred", "c", "t", true},
      {"exactly 65 s", 65s, "cred", "c", "t", true},
      {"65 s and one nanosecond", 65s + 1ns, "cred", "c", "t", false},
      {"an hour", 1h, "cred", "c", "t", false},
      {"no credential", 30s, "", "c", "t", false},
      {"no connection id", 30s, "cred", "", "t", false},
      {"no ticket", 30s, "cred", "c", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.state->requests.size();
    Offer offer = NewOffer(c.valid_for);
    offer.connection_id = c.connection_id;
    offer.ticket = c.ticket;
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::shared_ptr<Conn>> conn = DialHost(ctx, server.Origin(), "host", c.credential, offer);
    if (c.admitted) {
      EXPECT_TRUE(conn.ok()) << conn.error().Message();
      EXPECT_EQ(server.state->requests.size(), before + 1);
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_TRUE(SameError(conn.error(), ErrAdmission)) << conn.error().Message();
      EXPECT_EQ(conn.error().Message(), "relay admission is missing or expired");
      EXPECT_EQ(server.state->requests.size(), before) << "refused before any network activity";
    }
    cancel();
  }
}

TEST_F(RelayDialTest, OriginAndRoleRefusedBeforeAnyConnection) {
  struct Case {
    std::string origin;
    std::string role;
    const Error* want;
  };
  const Case cases[] = {
      {server.Origin("/?probe=1"), "host", &ErrInvalidOrigin},
      {server.Origin("/#frag"), "host", &ErrInvalidOrigin},
      {"http://127.0.0.1:1", "host", &ErrInvalidOrigin},
      {server.Origin(), "device", &ErrInvalidRole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.role);
    // An offer that would also fail admission: the origin and role checks come first.
    Result<std::shared_ptr<Conn>> conn = DialHost(Context::Background(), c.origin, c.role, "cred", NewOffer(2h));
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(SameError(conn.error(), *c.want)) << conn.error().Message();
  }
  EXPECT_TRUE(server.state->requests.empty());
}

TEST_F(RelayDialTest, FailedHandshakesHideTheirCause) {
  struct Case {
    const char* name;
    Mode mode;
    bool closed_port;
  };
  const Case cases[] = {
      {"redirect", Mode::Redirect, false},
      {"forbidden", Mode::Forbid, false},
      {"nothing listening", Mode::Echo, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.state->requests.clear();
    server.state->mode = c.mode;
    std::string origin = server.Origin();
    if (c.closed_port) {
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      origin = "https://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    }  // the probe's port is closed again here
    Result<std::shared_ptr<Conn>> conn = DialHost(Context::Background(), origin, "host", "cred", NewOffer());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(SameError(conn.error(), ErrNotAdmitted)) << conn.error().Message();
    EXPECT_EQ(conn.error().Message(), "relay connection could not be admitted");
    if (!c.closed_port) {
      EXPECT_EQ(server.state->requests.size(), 1u) << "a redirect is never followed";
    }
  }
}

// Writes `data` in many small writes of varying size.
asio::awaitable<Error> writeInPieces(std::shared_ptr<net::Stream> s, const std::string* data) {
  std::size_t off = 0;
  for (std::size_t i = 0; off < data->size(); ++i) {
    const std::size_t n = std::min<std::size_t>((i * 37) % 4093 + 1, data->size() - off);
    auto piece = std::span(reinterpret_cast<const std::uint8_t*>(data->data()) + off, n);
    if (Error err = co_await s->Write(piece)) co_return err;
    off += n;
  }
  co_return Error{};
}

// Reads exactly want bytes with reads of an odd buffer size.
asio::awaitable<Error> readAll(std::shared_ptr<net::Stream> s, std::size_t want, std::string* out) {
  std::vector<std::uint8_t> buffer(1000);
  while (out->size() < want) {
    Result<std::size_t> n = co_await s->ReadSome(buffer);
    if (!n) co_return n.error();
    out->append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return Error{};
}

asio::awaitable<void> deliverInto(std::shared_ptr<Listener> l, Context ctx, std::shared_ptr<net::Stream> c,
                                  Error* out) {
  *out = co_await l->Deliver(ctx, c);
}

TEST_F(RelayDialTest, AMebibyteInSmallWritesArrivesIntactThroughTheListener) {
  std::string data(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& ch : data) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  server.state->echo_total = data.size();
  auto listener = Listener::New(io.get_executor());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<Conn>> conn = DialHost(ctx, server.Origin(), "host", "cred", NewOffer());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  // The dial task hands the connection over; the server side takes it from the listener.
  Error delivered = NewSentinel("not yet");
  asio::co_spawn(io, deliverInto(listener, ctx, *conn, &delivered), asio::detached);
  std::string echoed;
  RunCo(io, [](std::shared_ptr<Listener> l, const std::string* data, std::string* echoed) -> asio::awaitable<void> {
    Result<std::shared_ptr<net::Stream>> s = co_await l->Accept();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    EXPECT_TRUE(IsRelayed(s->get()));
    auto [werr, rerr] = co_await (writeInPieces(*s, data) && readAll(*s, data->size(), echoed));
    EXPECT_FALSE(werr) << werr.Message();
    EXPECT_FALSE(rerr) << rerr.Message();
    Error cerr = co_await (*s)->Close();
    EXPECT_FALSE(cerr) << cerr.Message();
  }(listener, &data, &echoed));
  EXPECT_FALSE(delivered) << delivered.Message();
  ASSERT_TRUE(RunUntil(io, [&] { return server.state->session_done; }));
  EXPECT_TRUE(server.state->received == data) << "the relay received " << server.state->received.size() << " bytes";
  EXPECT_TRUE(echoed == data) << "read back " << echoed.size() << " bytes";
  EXPECT_EQ(server.state->close_code, std::optional<std::uint16_t>(1000)) << "Close is the normal closure";
  cancel();
}

// Reads from the connection once; the read's error (none when it delivered bytes).
Error readError(asio::io_context& io, const std::shared_ptr<Conn>& conn) {
  Error err;
  RunCo(io, [](std::shared_ptr<Conn> c, Error* out) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(64);
    Result<std::size_t> n = co_await c->ReadSome(buffer);
    if (!n) *out = n.error();
  }(conn, &err));
  return err;
}

TEST_F(RelayDialTest, TheConnectionEndsWithTheDialContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<Conn>> conn = DialHost(ctx, server.Origin(), "host", "cred", NewOffer());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // Still usable after the dial returned.
  RunCo(io, [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
    const std::string hello = "hello";
    Error err = co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    EXPECT_FALSE(err) << err.Message();
  }(*conn));
  ASSERT_TRUE(RunUntil(io, [&] { return server.state->received == "hello"; }));
  cancel();
  Error read_err = readError(io, *conn);
  EXPECT_TRUE(read_err) << "the connection must end with its context";
  EXPECT_TRUE(RunUntil(io, [&] { return server.state->session_done; }));
}

// A dial task hands its connection over and ends, dropping its own context and cancel function;
// the connection must still end when the context that context was derived from ends (the relay's
// context: capsule expiry, the session's clean-up).
TEST_F(RelayDialTest, TheConnectionEndsWithItsContextsParentAfterTheDialerLetGo) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  Result<std::shared_ptr<Conn>> conn = Errorf("not dialed");
  {
    auto [dialCtx, cancelDial] = WithCancel(parent);
    conn = DialHost(dialCtx, server.Origin(), "host", "cred", NewOffer());
  }
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  cancelParent();
  Error read_err = readError(io, *conn);
  EXPECT_TRUE(read_err) << "the connection must end with its context's parent";
  EXPECT_TRUE(RunUntil(io, [&] { return server.state->session_done; }));
}

TEST_F(RelayDialTest, ATextMessageEndsTheStream) {
  server.state->mode = Mode::Text;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<Conn>> conn = DialHost(ctx, server.Origin(), "host", "cred", NewOffer());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  Error read_err = readError(io, *conn);
  EXPECT_TRUE(Is(read_err, net::ErrTextMessage)) << read_err.Message();
  cancel();
}

}  // namespace
}  // namespace vexil::relay
