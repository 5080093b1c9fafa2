// The device channel client against an in-process Bridge stand-in (a WSS server whose answers each
// test scripts): the endpoint and its header, what a handshake answer turns into, the first
// messages of a connection, what ends a connection and the order in which one ends.
#include "devicechannel/client.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include "devicechannel/payloads.hpp"
#include "net/test_server.hpp"

namespace vexil::devicechannel {
namespace {

namespace asio = boost::asio;
using net::testing::Pki;
using net::testing::RunCoroutine;
using net::testing::ServerMessage;
using net::testing::ServerReply;
using net::testing::ServerSocket;
using net::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using SocketPtr = std::shared_ptr<ServerSocket>;

constexpr std::string_view kBoot = "boot-1";

Resume testResume() {
  Resume r;
  r.TransportCapabilities = {"relay-v1"};
  r.ActiveTransport = "relay-v1";
  r.HostSSHPublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOz6 host";
  r.Platform = "linux-x64";
  r.DeviceID = "dev-1";
  r.HostVersion = "1.2.3";
  r.BootID = std::string(kBoot);
  r.BridgeURL = "https://localhost";
  return r;
}

// A message text as the Bridge would send it.
std::string envelope(std::string_view type, std::string_view extra = {}) {
  return std::string(R"({"version":1,"type":")") + std::string(type) +
         R"(","message_id":"b-1","sent_at":"2024-05-01T10:20:30Z")" + std::string(extra) + "}";
}

// The Bridge stand-in: records every message and the client's close, sends `script` after the
// first message, and closes with 1000 "bye" once `enough` holds (default: never).
struct FakeBridge {
  explicit FakeBridge(asio::io_context& io) : server(io, Pki().main.server) {
    server.on_socket = [this](SocketPtr s) -> asio::awaitable<void> {
      ++connections;
      bool scripted = false;
      for (;;) {
        Result<ServerMessage> m = co_await s->Read();
        if (!m) {
          if (std::optional<net::CloseStatus> c = s->PeerClose()) {
            log.push_back("server: close " + std::to_string(c->code) + " " + c->reason);
          } else {
            log.push_back("server: dropped");
          }
          co_return;
        }
        received.push_back(m->data);
        if (!scripted) {
          scripted = true;
          for (const ServerMessage& out : script) {
            if (Error e = co_await s->Write(out.text, out.data)) co_return;
          }
        }
        if (onMessage) onMessage(*m);
        if (enough && enough()) {
          Error e = co_await s->Close(1000, "bye");
          (void)e;
        }
      }
    };
  }
  std::string URL() const { return server.URL("https", ""); }

  TestServer server;
  std::vector<ServerMessage> script;
  std::function<bool()> enough;
  std::function<void(const ServerMessage&)> onMessage;
  std::vector<std::string> received;
  std::vector<std::string> log;
  int connections = 0;
};

Message decoded(const std::string& text) {
  Message m;
  Error err = json::Decode(text, m);
  EXPECT_FALSE(err) << err.Message();
  return m;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Pki(); }

  Error run(Client& client, Resume resume = testResume(), Context ctx = Context::Background()) {
    Error result = Errorf("not run");
    EXPECT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> { result = co_await client.Run(ctx, resume); }));
    return result;
  }

  asio::io_context io_;
};

TEST(EndpointTest, BridgeURLsAndTheirEndpoints) {
  struct Case {
    std::string bridge;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://bridge.example", "wss://bridge.example/api/v1/device-channel"},
      {"https://bridge.example/", "wss://bridge.example/api/v1/device-channel"},
      {"https://bridge.example/prefix//", "wss://bridge.example/prefix/api/v1/device-channel"},
      {"https://bridge.example:8443/tenant/a", "wss://bridge.example:8443/tenant/a/api/v1/device-channel"},
      {"HTTPS://bridge.example/p?region=eu#top", "wss://bridge.example/p/api/v1/device-channel?region=eu"},
      {"http://bridge.example", ""},
      {"wss://bridge.example", ""},
      {"https://", ""},
      {"https://:443/", ""},
      {"bridge.example", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bridge);
    Result<std::string> got = EndpointURL(c.bridge);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(Is(got.error(), ErrInvalidBridgeURL));
      EXPECT_EQ(got.error().Message(), "Bridge URL must be an absolute HTTPS URL");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ClientTest, PlainHttpBridgeIsRefusedBeforeAnyConnection) {
  FakeBridge bridge(io_);
  Client client;
  bool connected = false;
  client.OnConnected = [&] { connected = true; };
  client.BridgeURL = bridge.server.URL("http", "");
  Error err = run(client);
  EXPECT_TRUE(Is(err, ErrInvalidBridgeURL)) << err.Message();
  EXPECT_EQ(err.Message(), "Bridge URL must be an absolute HTTPS URL");
  EXPECT_TRUE(bridge.server.Requests().empty());
  EXPECT_FALSE(connected);
}

TEST_F(ClientTest, HandshakeCarriesTheBearerCredentialAndNoSubprotocol) {
  FakeBridge bridge(io_);
  bridge.enough = [] { return true; };
  Client client;
  client.BridgeURL = bridge.URL() + "/prefix/?tenant=t1";
  client.DeviceCredential = {0xfb, 0xff, 0xbf, 0x01};  // URL-safe letters and a padded tail
  (void)run(client);
  ASSERT_EQ(bridge.server.Requests().size(), 1u);
  const net::testing::ServerRequest& up = bridge.server.Requests()[0];
  EXPECT_EQ(up.target, "/prefix/api/v1/device-channel?tenant=t1");
  EXPECT_EQ(up.headers.Get("Authorization"), "Bearer -_-_AQ");
  EXPECT_FALSE(up.headers.Has("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(up.headers.Has("Sec-WebSocket-Extensions"));
}

TEST_F(ClientTest, HandshakeAnswers) {
  struct Case {
    int status;
    std::string want;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {401, "Bridge rejected the enrolled device credential: Bridge returned 401 Unauthorized", true},
      {403, "connect device channel: Bridge returned 403 Forbidden", false},
      {410, "connect device channel: Bridge returned 410 Gone", false},
      {503, "connect device channel: Bridge returned 503 Service Unavailable", false},
      {302, "connect device channel: Bridge returned 302 Found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeBridge bridge(io_);
    bridge.server.on_upgrade = [&](const net::testing::ServerRequest&) {
      ServerReply reply;
      reply.status = c.status;
      if (c.status == 302) reply.headers.Set("Location", bridge.URL() + "/elsewhere");
      return reply;
    };
    Client client;
    client.BridgeURL = bridge.URL();
    int disconnects = 0;
    client.OnDisconnected = [&] { ++disconnects; };
    Error err = run(client);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Is(err, ErrCredentialRejected), c.rejected);
    EXPECT_EQ(bridge.server.Requests().size(), 1u);  // a redirect is not followed
    EXPECT_EQ(disconnects, 0);
  }
}

TEST_F(ClientTest, NoHttpAnswerIsAConnectFailure) {
  // A port nobody listens on any more (a closed acceptor of our own: a stand-in destroyed here
  // would leave its pending accept to the next run of io_).
  uint16_t port = 0;
  {
    asio::ip::tcp::acceptor gone(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = gone.local_endpoint().port();
  }
  Client client;
  client.BridgeURL = "https://localhost:" + std::to_string(port);
  Error err = run(client);
  EXPECT_THAT(err.Message(), StartsWith("connect device channel: "));
  EXPECT_FALSE(Is(err, ErrCredentialRejected));
}

TEST_F(ClientTest, ResumeComesFirstThenNumberedHeartbeatsAtEveryConnection) {
  FakeBridge bridge(io_);
  int heartbeats = 0;
  bridge.onMessage = [&](const ServerMessage& m) {
    if (decoded(m.data).type == kDeviceHeartbeat) ++heartbeats;
  };
  bridge.enough = [&] { return heartbeats == 2; };
  Client client;
  client.BridgeURL = bridge.URL();
  client.HeartbeatInterval = std::chrono::milliseconds(20);

  for (int connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    heartbeats = 0;
    bridge.received.clear();
    Error err = run(client);
    EXPECT_EQ(err.Message(), "read device channel: websocket: close 1000 (normal): bye");
    ASSERT_EQ(bridge.received.size(), 3u);

    Message resume = decoded(bridge.received[0]);
    EXPECT_EQ(resume.type, "device.resume");
    EXPECT_EQ(resume.message_id, "boot-1-resume");
    EXPECT_EQ(resume.version, 1);
    EXPECT_FALSE(resume.sent_at.IsZero());
    EXPECT_EQ(resume.payload.Text(),
              R"({"transport_capabilities":["relay-v1"],"active_transport":"relay-v1",)"
              R"("host_ssh_public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOz6 host","platform":"linux-x64",)"
              R"("device_id":"dev-1","host_version":"1.2.3","boot_id":"boot-1","bridge_url":"https://localhost"})");
    for (int n = 1; n <= 2; ++n) {
      Message hb = decoded(bridge.received[static_cast<std::size_t>(n)]);
      EXPECT_EQ(hb.type, "device.heartbeat");
      EXPECT_EQ(hb.message_id, "boot-1-heartbeat-" + std::to_string(n));
      EXPECT_EQ(hb.payload.Text(),
                R"({"device_id":"dev-1","host_version":"1.2.3","boot_id":"boot-1","uptime_seconds":0})");
    }
  }
  EXPECT_EQ(bridge.connections, 2);
}

TEST_F(ClientTest, ResumeStateReplacesTheGivenRecord) {
  FakeBridge bridge(io_);
  bridge.enough = [] { return true; };
  Client client;
  client.BridgeURL = bridge.URL();
  client.ResumeState = [] {
    Resume r;
    r.DeviceID = "dev-2";
    r.HostVersion = "2.0.0";
    r.BootID = "boot-9";
    return r;
  };
  (void)run(client);
  ASSERT_FALSE(bridge.received.empty());
  Message resume = decoded(bridge.received[0]);
  EXPECT_EQ(resume.message_id, "boot-9-resume");
  EXPECT_EQ(resume.payload.Text(), R"({"device_id":"dev-2","host_version":"2.0.0","boot_id":"boot-9"})");
}

TEST_F(ClientTest, WhatEndsAConnection) {
  // An exactly 1 MiB message passes the read limit: a protocol.error padded to the byte.
  std::string atLimit = envelope("protocol.error", R"(,"payload":{"pad":""})");
  atLimit.insert(atLimit.size() - 3, kReadLimit - atLimit.size(), 'x');
  ASSERT_EQ(atLimit.size(), kReadLimit);

  struct Case {
    std::string name;
    std::vector<ServerMessage> script;
    std::string want;                       // Run's error text
    std::string close = "1000 host stopping";  // what the Bridge sees of the client's close
  };
  const std::vector<Case> cases = {
      {"version 2", {{true, envelope("device.resumed").replace(11, 1, "2")}}, "unsupported device-channel version 2"},
      {"unknown type", {{true, envelope("device.exploded")}}, R"(unknown device-channel message type "device.exploded")"},
      {"no sent_at", {{true, R"({"version":1,"type":"x.y","message_id":"b-1"})"}},
       "device-channel message is missing envelope fields"},
      {"not JSON", {{true, "{oops"}}, ""},
      {"binary message", {{false, envelope("protocol.error")}}, "read device channel: unexpected binary message"},
      {"handler error", {{true, envelope("device.heartbeat_ack")}}, "handler refused device.heartbeat_ack"},
      {"one byte over 1 MiB", {{true, std::string(kReadLimit + 1, ' ')}},
       "read device channel: websocket: read limit exceeded", "1009 message too big"},
      {"exactly 1 MiB, then version 2", {{true, atLimit}, {true, envelope("device.resumed").replace(11, 1, "2")}},
       "unsupported device-channel version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(io_);
    bridge.script = c.script;
    Client client;
    client.BridgeURL = bridge.URL();
    std::vector<std::string> handled;
    client.Handler = [&](Context, Message m) -> asio::awaitable<Error> {
      handled.push_back(m.type);
      if (m.type == "device.heartbeat_ack") co_return Errorf("handler refused %s", m.type);
      co_return Error{};
    };
    Error err = run(client);
    if (c.want.empty()) {
      EXPECT_THAT(err.Message(), StartsWith("read device channel: "));
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
      co_await net::testing::Eventually([&] { return !bridge.log.empty(); });
    }));
    ASSERT_FALSE(bridge.log.empty());
    EXPECT_EQ(bridge.log.back(), "server: close " + c.close);
    if (c.name.starts_with("exactly")) {
      EXPECT_EQ(handled, std::vector<std::string>{"protocol.error"});
    }
  }
}

TEST_F(ClientTest, CallerEndingTheContextEndsRunWithItsError) {
  FakeBridge bridge(io_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  bridge.onMessage = [cancel = cancel](const ServerMessage&) { cancel(); };
  Client client;
  client.BridgeURL = bridge.URL();
  Error err = run(client, testResume(), ctx);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
  EXPECT_EQ(err.Message(), "context canceled");
}

TEST_F(ClientTest, FinishOrderAndSendBetweenConnections) {
  FakeBridge bridge(io_);
  bridge.script = {{true, envelope("device.resumed")}};
  std::vector<std::string>& log = bridge.log;
  Client client;
  client.BridgeURL = bridge.URL();
  client.HeartbeatInterval = std::chrono::milliseconds(5);
  client.OnConnected = [&] { log.push_back("connected " + std::string(client.Connected() ? "stored" : "not stored")); };
  client.OnDisconnected = [&] {
    log.push_back("disconnected " + std::string(client.Connected() ? "stored" : "cleared"));
  };
  // A handler that sends while connected, then a handler error ends the connection.
  client.Handler = [&](Context ctx, Message m) -> asio::awaitable<Error> {
    if (m.type != "device.resumed") co_return Error{};
    Result<Message> health = New(kHostHealth, "h-1", Health{"dev-1", "1.2.3", {}, "healthy", {}}, Time::Now());
    if (!health) co_return health.error();
    if (Error err = co_await client.Send(ctx, std::move(*health))) co_return err;
    co_return Errorf("stop here");
  };

  Result<Message> before = New(kHostHealth, "h-0", Time::Now());
  ASSERT_TRUE(before.ok());
  Message noTime = *before;
  noTime.sent_at = Time{};
  std::vector<Error> sends;
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    sends.push_back(co_await client.Send(Context::Background(), *before));
    sends.push_back(co_await client.Send(Context::Background(), noTime));
  }));

  Error err = run(client);
  EXPECT_EQ(err.Message(), "stop here");
  ASSERT_TRUE(RunCoroutine(io_, [&]() -> asio::awaitable<void> {
    co_await net::testing::Eventually([&] { return log.size() >= 3; });
    sends.push_back(co_await client.Send(Context::Background(), *before));
  }));

  ASSERT_EQ(sends.size(), 3u);
  EXPECT_TRUE(Is(sends[0], ErrNotConnected));
  EXPECT_EQ(sends[0].Message(), "device channel is not connected");
  EXPECT_EQ(sends[1].Message(), "device-channel message is missing envelope fields");
  EXPECT_EQ(sends[2].Message(), "device channel is not connected");
  EXPECT_EQ(log, (std::vector<std::string>{"connected not stored", "disconnected cleared",
                                           "server: close 1000 host stopping"}));
  bool sawHealth = false;
  for (const std::string& text : bridge.received) {
    Message m = decoded(text);
    if (m.type == "host.health") {
      sawHealth = true;
      EXPECT_EQ(m.payload.Text(), R"({"device_id":"dev-1","host_version":"1.2.3","status":"healthy"})");
    }
  }
  EXPECT_TRUE(sawHealth);
  EXPECT_EQ(decoded(bridge.received.at(0)).type, "device.resume");
}

}  // namespace
}  // namespace vexil::devicechannel
