#include "net/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.hpp"
#include "test_server.hpp"

namespace vexil::net {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::Eventually;
using testing::Pki;
using testing::RunCoroutine;
using testing::ServerMessage;
using testing::ServerReply;
using testing::ServerRequest;
using testing::ServerSocket;
using testing::SilentServer;
using testing::TestServer;
using ::testing::HasSubstr;
using SocketPtr = std::shared_ptr<ServerSocket>;

std::string Text(std::span<const std::uint8_t> bytes) { return std::string(AsText(bytes)); }

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { Pki(); }
  asio::io_context io_;
  const Context ctx_ = Context::Background();
};

TEST_F(WebSocketTest, UpgradeCarriesCustomHeadersAndNoExtensions) {
  TestServer server(io_, Pki().main.server);
  server.on_socket = [](SocketPtr s) -> asio::awaitable<void> { Error e = co_await s->Close(1000, "bye"); (void)e; };
  DialOptions options;
  options.headers.Set("Authorization", "Bearer host-credential");
  options.headers.Set("X-Vexil-Relay-Connection", "conn-1");
  options.headers.Set("X-Vexil-Relay-Ticket", "ticket-1");
  HandshakeResponse answer;
  Result<Message> read = Errorf("not run");
  std::optional<CloseStatus> peer;
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/relay/host"), options, &answer);
    if (!ws) {
      read = ws.error();
      co_return;
    }
    read = co_await (*ws)->Read(ctx_);
    peer = (*ws)->PeerClose();
  }));
  EXPECT_EQ(answer.status_code, 101);
  ASSERT_EQ(server.Requests().size(), 1u);
  const ServerRequest& up = server.Requests()[0];
  EXPECT_EQ(up.target, "/api/v1/relay/host");
  EXPECT_EQ(up.headers.Get("Authorization"), "Bearer host-credential");
  EXPECT_EQ(up.headers.Get("X-Vexil-Relay-Connection"), "conn-1");
  EXPECT_EQ(up.headers.Get("X-Vexil-Relay-Ticket"), "ticket-1");
  EXPECT_FALSE(up.headers.Has("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(up.headers.Has("Sec-WebSocket-Extensions"));

  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), ErrPeerClosed)) << read.error().Message();
  EXPECT_EQ(read.error().Message(), "websocket: close 1000 (normal): bye");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->code, 1000);
}

TEST_F(WebSocketTest, TextAndBinaryMessagesKeepTheirType) {
  TestServer server(io_, Pki().main.server);
  server.on_socket = [](SocketPtr s) -> asio::awaitable<void> {
    for (;;) {
      Result<ServerMessage> m = co_await s->Read();
      if (!m) co_return;
      Error e = co_await s->Write(m->text, (m->text ? "text:" : "binary:") + m->data);
      if (e) co_return;
    }
  };
  std::vector<Result<Message>> echoes;
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/device-channel"), {});
    if (!ws) {
      echoes.push_back(ws.error());
      co_return;
    }
    const std::string json = R"({"type":"device.resume"})";
    const std::string raw("\x00\x01\xff", 3);
    Error w1 = co_await (*ws)->Write(ctx_, MessageType::Text, AsBytes(json));
    echoes.push_back(co_await (*ws)->Read(ctx_));
    Error w2 = co_await (*ws)->Write(ctx_, MessageType::Binary, AsBytes(raw));
    echoes.push_back(co_await (*ws)->Read(ctx_));
    EXPECT_FALSE(w1) << w1.Message();
    EXPECT_FALSE(w2) << w2.Message();
    Error c = co_await (*ws)->Close(kCloseNormal, "host stopping");
    EXPECT_FALSE(c) << c.Message();
  }));
  ASSERT_EQ(echoes.size(), 2u);
  ASSERT_TRUE(echoes[0].ok()) << echoes[0].error().Message();
  EXPECT_EQ(echoes[0]->type, MessageType::Text);
  EXPECT_EQ(echoes[0]->data, R"(text:{"type":"device.resume"})");
  ASSERT_TRUE(echoes[1].ok()) << echoes[1].error().Message();
  EXPECT_EQ(echoes[1]->type, MessageType::Binary);
  EXPECT_EQ(echoes[1]->data, std::string("binary:\x00\x01\xff", 10));
}

TEST_F(WebSocketTest, ByteStreamCarriesOneMebibyteBothWays) {
  // The server echoes every message back split in two, so message boundaries differ per side.
  TestServer server(io_, Pki().main.server);
  server.on_socket = [](SocketPtr s) -> asio::awaitable<void> {
    for (;;) {
      Result<ServerMessage> m = co_await s->Read();
      if (!m) co_return;
      if (m->text) co_return;
      const std::size_t half = m->data.size() / 2;
      if (Error e = co_await s->Write(false, m->data.substr(0, half))) co_return;
      if (Error e = co_await s->Write(false, m->data.substr(half))) co_return;
    }
  };
  const std::size_t total = 1 << 20;
  std::vector<std::uint8_t> sent(total);
  std::uint32_t seed = 12345;
  for (auto& b : sent) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  std::vector<std::uint8_t> received;
  Error write_err, read_err, close_err;
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/relay/host"), {});
    if (!ws) {
      write_err = ws.error();
      co_return;
    }
    std::shared_ptr<Stream> stream = NewMessageStream(*ws);
    auto writer = [&]() -> asio::awaitable<void> {
      std::size_t offset = 0;
      for (std::size_t i = 0; offset < total; ++i) {
        const std::size_t n = std::min<std::size_t>(1 + (i * 7919) % 3000, total - offset);
        if (Error e = co_await stream->Write(std::span(sent).subspan(offset, n))) {
          write_err = e;
          co_return;
        }
        offset += n;
      }
    };
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buffer(1000);  // smaller than most messages: partial reads
      while (received.size() < total) {
        Result<std::size_t> n = co_await stream->ReadSome(buffer);
        if (!n) {
          read_err = n.error();
          co_return;
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    co_await (writer() && reader());
    close_err = co_await stream->Close();
  }));
  EXPECT_FALSE(write_err) << write_err.Message();
  EXPECT_FALSE(read_err) << read_err.Message();
  EXPECT_FALSE(close_err) << close_err.Message();
  ASSERT_EQ(received.size(), total);
  EXPECT_TRUE(received == sent);
}

TEST_F(WebSocketTest, TextMessageEndsTheByteStream) {
  TestServer server(io_, Pki().main.server);
  std::optional<CloseStatus> server_saw;
  bool server_done = false;
  server.on_socket = [&](SocketPtr s) -> asio::awaitable<void> {
    Error a = co_await s->Write(false, "abc");
    Error b = co_await s->Write(true, "hello");
    Result<ServerMessage> m = co_await s->Read();
    server_saw = s->PeerClose();
    server_done = true;
    (void)a;
    (void)b;
    (void)m;
  };
  std::vector<Result<std::size_t>> reads;
  std::string first;
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/relay/host"), {});
    if (!ws) {
      reads.push_back(ws.error());
      co_return;
    }
    std::shared_ptr<Stream> stream = NewMessageStream(*ws);
    std::vector<std::uint8_t> buffer(100);
    for (int i = 0; i < 3; ++i) {
      reads.push_back(co_await stream->ReadSome(buffer));
      if (i == 0 && reads[0].ok()) first = Text(std::span(buffer).first(*reads[0]));
    }
    co_await Eventually([&] { return server_done; });
  }));
  ASSERT_EQ(reads.size(), 3u);
  ASSERT_TRUE(reads[0].ok()) << reads[0].error().Message();
  EXPECT_EQ(first, "abc");
  for (int i = 1; i < 3; ++i) {
    ASSERT_FALSE(reads[i].ok());
    EXPECT_TRUE(Is(reads[i].error(), ErrTextMessage)) << reads[i].error().Message();
  }
  ASSERT_TRUE(server_saw.has_value());
  EXPECT_EQ(server_saw->code, kCloseUnsupportedData);
}

TEST_F(WebSocketTest, ReadLimitClosesWithMessageTooBig) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  for (const Case c : {Case{1024, true}, Case{1025, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.size);
    TestServer server(io_, Pki().main.server);
    std::optional<CloseStatus> server_saw;
    bool server_done = false;
    server.on_socket = [&](SocketPtr s) -> asio::awaitable<void> {
      Error w = co_await s->Write(false, std::string(c.size, 'm'));
      (void)w;
      Result<ServerMessage> m = co_await s->Read();
      (void)m;
      server_saw = s->PeerClose();
      server_done = true;
    };
    Result<Message> read = Errorf("not run");
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
      auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/device-channel"), {});
      if (!ws) {
        read = ws.error();
        co_return;
      }
      (*ws)->SetReadLimit(1024);
      read = co_await (*ws)->Read(ctx_);
      if (read.ok()) {
        Error e = co_await (*ws)->Close(kCloseNormal, "");
        (void)e;
      }
      co_await Eventually([&] { return server_done; });
    }));
    ASSERT_TRUE(server_saw.has_value());
    if (c.ok) {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ(read->data.size(), c.size);
      EXPECT_EQ(server_saw->code, kCloseNormal);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(Is(read.error(), ErrReadLimit)) << read.error().Message();
      EXPECT_EQ(server_saw->code, kCloseMessageTooBig);
    }
  }
}

TEST_F(WebSocketTest, DeclinedUpgradeReportsTheStatus) {
  struct Case {
    int status;
    std::string status_text;
  };
  for (const Case& c : {Case{403, "403 Forbidden"}, Case{401, "401 Unauthorized"}, Case{410, "410 Gone"},
                        Case{302, "302 Found"}}) {
    SCOPED_TRACE(c.status);
    TestServer server(io_, Pki().main.server);
    server.on_upgrade = [&](const ServerRequest&) {
      ServerReply reply;
      reply.status = c.status;
      if (c.status == 302) reply.headers.Set("Location", server.URL("wss", "/other"));
      reply.body = "no";
      return reply;
    };
    HandshakeResponse answer;
    Result<std::shared_ptr<WebSocket>> ws = Errorf("not run");
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
      ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/rescue/channel"), {}, &answer);
    }));
    ASSERT_FALSE(ws.ok());
    EXPECT_TRUE(Is(ws.error(), ErrBadHandshake)) << ws.error().Message();
    EXPECT_EQ(HandshakeStatus(ws.error()), c.status);
    EXPECT_EQ(ws.error().Message(), "websocket: bad handshake: " + c.status_text);
    EXPECT_EQ(answer.status_code, c.status);
    EXPECT_EQ(answer.Status(), c.status_text);
    EXPECT_EQ(server.Requests().size(), 1u);  // a redirect is not followed
  }
  EXPECT_FALSE(HandshakeStatus(Errorf("wrapped: %w", Errorf("HTTP 403"))).has_value());  // text alone is not enough
}

TEST_F(WebSocketTest, PeerCloseCodeAndReasonAreVisible) {
  for (bool as_stream : {false, true}) {
    SCOPED_TRACE(as_stream ? "byte stream" : "messages");
    TestServer server(io_, Pki().main.server);
    server.on_socket = [](SocketPtr s) -> asio::awaitable<void> {
      Error e = co_await s->Close(kClosePolicyViolation, "revoked");
      (void)e;
    };
    Error err;
    std::optional<CloseStatus> peer;
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
      auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/rescue/channel"), {});
      if (!ws) {
        err = ws.error();
        co_return;
      }
      if (as_stream) {
        std::vector<std::uint8_t> buffer(16);
        Result<std::size_t> n = co_await NewMessageStream(*ws)->ReadSome(buffer);
        err = n.ok() ? Errorf("read %d bytes", *n) : n.error();
      } else {
        Result<Message> m = co_await (*ws)->Read(ctx_);
        err = m.ok() ? Errorf("read a message") : m.error();
      }
      peer = (*ws)->PeerClose();
    }));
    ASSERT_TRUE(err);
    if (as_stream) {
      EXPECT_TRUE(SameError(err, ErrEOF)) << err.Message();
    } else {
      EXPECT_TRUE(Is(err, ErrPeerClosed)) << err.Message();
      EXPECT_EQ(err.Message(), "websocket: close 1008 (policy violation): revoked");
    }
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->code, kClosePolicyViolation);
    EXPECT_EQ(peer->reason, "revoked");
  }
}

TEST_F(WebSocketTest, CloseFromAnotherCoroutineEndsAPendingRead) {
  TestServer server(io_, Pki().main.server);
  std::optional<CloseStatus> server_saw;
  bool server_done = false;
  server.on_socket = [&](SocketPtr s) -> asio::awaitable<void> {
    Result<ServerMessage> m = co_await s->Read();
    (void)m;
    server_saw = s->PeerClose();
    server_done = true;
  };
  Result<Message> read = Errorf("not run");
  Error close_err = Errorf("not run");
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/device-channel"), {});
    if (!ws) {
      read = ws.error();
      co_return;
    }
    auto reader = [&]() -> asio::awaitable<void> { read = co_await (*ws)->Read(ctx_); };
    auto closer = [&]() -> asio::awaitable<void> { close_err = co_await (*ws)->Close(kCloseNormal, "host stopping"); };
    co_await (reader() && closer());
    co_await Eventually([&] { return server_done; });
  }));
  EXPECT_FALSE(close_err) << close_err.Message();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(SameError(read.error(), ErrClosed)) << read.error().Message();
  ASSERT_TRUE(server_saw.has_value());
  EXPECT_EQ(server_saw->code, kCloseNormal);
  EXPECT_EQ(server_saw->reason, "host stopping");
}

TEST_F(WebSocketTest, EndOfContextAbortsTheConnection) {
  for (bool as_stream : {false, true}) {
    SCOPED_TRACE(as_stream ? "byte stream bound to the context" : "read under the context");
    TestServer server(io_, Pki().main.server);
    server.on_socket = [](SocketPtr s) -> asio::awaitable<void> {
      Result<ServerMessage> m = co_await s->Read();  // until the client goes away
      (void)m;
    };
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error err;
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
      auto ws = co_await Dial(ctx_, server.URL("wss", "/api/v1/relay/host"), {});
      if (!ws) {
        err = ws.error();
        co_return;
      }
      auto reader = [&]() -> asio::awaitable<void> {
        if (as_stream) {
          std::vector<std::uint8_t> buffer(16);
          Result<std::size_t> n = co_await NewMessageStream(*ws, ctx)->ReadSome(buffer);
          err = n.ok() ? Errorf("read") : n.error();
        } else {
          Result<Message> m = co_await (*ws)->Read(ctx);
          err = m.ok() ? Errorf("read") : m.error();
        }
      };
      auto canceller = [&]() -> asio::awaitable<void> {
        cancel();
        co_return;
      };
      co_await (reader() && canceller());
    }));
    ASSERT_TRUE(err);
    if (as_stream) {
      EXPECT_TRUE(SameError(err, ErrClosed)) << err.Message();
    } else {
      EXPECT_TRUE(SameError(err, ErrCanceled)) << err.Message();
    }
  }
}

TEST_F(WebSocketTest, HandshakeDeadline) {
  SilentServer silent(io_);  // TCP only: TLS never starts
  TestServer hanging(io_, Pki().main.server);
  hanging.on_upgrade = [](const ServerRequest&) { return ServerReply{.hang = true}; };  // TLS done, no answer
  for (const std::string& url : {"wss://127.0.0.1:" + std::to_string(silent.Port()) + "/x", hanging.URL("wss", "/x")}) {
    SCOPED_TRACE(url);
    Result<std::shared_ptr<WebSocket>> ws = Errorf("not run");
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
      DialOptions options;
      options.handshake_timeout = std::chrono::milliseconds(300);
      ws = co_await Dial(ctx_, url, options);
    }));
    ASSERT_FALSE(ws.ok());
    EXPECT_TRUE(Is(ws.error(), ErrDeadlineExceeded)) << ws.error().Message();
    EXPECT_EQ(ws.error().Message(), "websocket: opening handshake: context deadline exceeded");
  }
}

TEST_F(WebSocketTest, RefusesOtherSchemesAndUntrustedServers) {
  TestServer untrusted(io_, Pki().other_server);
  struct Case {
    std::string url;
    std::string expect;
  };
  const Case cases[] = {
      {"ws://localhost:1/x", "websocket: unsupported URL scheme \"ws\" (wss only)"},
      {"https://localhost:1/x", "websocket: unsupported URL scheme \"https\" (wss only)"},
      {untrusted.URL("wss", "/x"), "tls: failed to verify certificate: x509: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::shared_ptr<WebSocket>> ws = Errorf("not run");
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> { ws = co_await Dial(ctx_, c.url, {}); }));
    ASSERT_FALSE(ws.ok());
    EXPECT_THAT(ws.error().Message(), HasSubstr(c.expect));
  }
  EXPECT_TRUE(untrusted.Requests().empty());
}

}  // namespace
}  // namespace vexil::net
