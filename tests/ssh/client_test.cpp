// Our client against our server, over loopback TCP (the test server runs on its own thread;
// the tests that need the server's objects run both ends on one io_context).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client_util.hpp"
#include "ssh/wire.hpp"
#include "test_server.hpp"

namespace vexil::ssh::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct Keys {
  PrivateKey user = *PrivateKey::Generate();
  PrivateKey other = *PrivateKey::Generate();
};

TestServerOptions serverFor(const Keys& keys) {
  TestServerOptions o;
  o.user = "vexil";
  o.authorizedKeys = {keys.user.Public()};
  return o;
}

ClientConfig clientFor(const Keys& keys, const TestServer& server) {
  ClientConfig c;
  c.identification = "SSH-2.0-VexilHelper";
  c.user = "vexil";
  c.key = keys.user;
  c.hostKey = server.HostKey().Public();
  return c;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(ClientTest, LogsInAndRunsCommands) {
  Keys keys;
  TestServer server(serverFor(keys));
  CommandResult result;
  std::string serverVersion;
  std::string hostKey;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) {
      result.error = conn.error();
      co_return;
    }
    serverVersion = (*conn)->ServerVersion();
    hostKey = (*conn)->HostKey().AuthorizedKey();
    result = co_await RunCommand(**conn, "echo out; echo err >&2; cat; exit 3", "from stdin\n");
    (*conn)->Close();
    Error end = co_await (*conn)->Wait();
    EXPECT_FALSE(end) << end.Message();
  }));
  ASSERT_FALSE(result.error) << result.error.Message();
  EXPECT_EQ(serverVersion, "SSH-2.0-VexilRescueHost");
  EXPECT_EQ(hostKey, server.HostKey().Public().AuthorizedKey());
  EXPECT_EQ(result.out, "out\nfrom stdin\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(result.status, 3u);
  ASSERT_TRUE(server.WaitForEvents("authenticated"));
  auto auth = server.EventsWith("authenticated").front();
  EXPECT_TRUE(contains(auth, "SSH-2.0-VexilHelper user=vexil")) << auth;
  EXPECT_TRUE(contains(auth, "strict=yes")) << auth;
}

TEST(ClientTest, RefusesAHostKeyOtherThanThePinnedOne) {
  Keys keys;
  TestServer server(serverFor(keys));
  Error err;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    ClientConfig config = clientFor(keys, server);
    config.hostKey = keys.other.Public();
    auto conn = co_await Dial(server.Port(), config);
    err = conn.ok() ? Error::New("connected") : conn.error();
  }));
  EXPECT_TRUE(Is(err, ErrHostKeyMismatch)) << err.Message();
  EXPECT_TRUE(contains(err.Message(), keys.other.Public().Fingerprint())) << err.Message();
  ASSERT_TRUE(server.WaitForEvents("handshake-failed"));
  EXPECT_TRUE(server.EventsWith("auth-").empty());

  // A host key callback decides instead of a pinned key.
  Error callbackErr;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    ClientConfig config = clientFor(keys, server);
    config.hostKey.reset();
    config.checkHostKey = [](const PublicKey&) { return Error::New("not this one"); };
    auto conn = co_await Dial(server.Port(), config);
    callbackErr = conn.ok() ? Error::New("connected") : conn.error();
  }));
  EXPECT_TRUE(Is(callbackErr, ErrHostKeyMismatch)) << callbackErr.Message();
}

// A paramiko server that presents one host key and signs the key exchange as the mode says:
// "honest" with that key, "other-key" with a second key, "corrupted" with that key and one bit
// of the signature flipped. It writes its port to a file, serves one connection and exits.
constexpr std::string_view kHostKeyServerScript = R"PY(
import os, socket, sys
import paramiko

mode, shown_file, signer_file, port_file = sys.argv[1:5]
shown = paramiko.Ed25519Key.from_private_key_file(shown_file)
signer = paramiko.Ed25519Key.from_private_key_file(signer_file)

class HostKey(paramiko.PKey):
    public_blob = None
    def get_name(self):
        return shown.get_name()
    def asbytes(self):
        return shown.asbytes()
    def can_sign(self):
        return True
    def sign_ssh_data(self, data, algorithm=None):
        if mode == "other-key":
            return signer.sign_ssh_data(data, algorithm)
        blob = bytearray(shown.sign_ssh_data(data, algorithm).asbytes())
        if mode == "corrupted":
            blob[-1] ^= 1
        return bytes(blob)

class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "publickey"
    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(60)
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
conn, _ = listener.accept()
t = paramiko.Transport(conn)
t.add_server_key(HostKey())
try:
    t.start_server(server=Server())
    t.join(60)
except Exception as e:
    print("ended:", e)
)PY";

// The client checks the server's signature over the key exchange with the host key it pinned:
// a server that shows the right key but cannot sign with it is refused.
TEST(ClientTest, RefusesAServerWhoseHostKeySignatureIsForged) {
  TempDir dir;
  KeyFile host = MakeKey(dir, "host");
  KeyFile other = MakeKey(dir, "other");
  Keys keys;
  WriteFile(dir.File("server.py"), kHostKeyServerScript);
  struct Case {
    std::string mode;
    bool connects;
  };
  const Case cases[] = {{"honest", true}, {"other-key", false}, {"corrupted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string portFile = dir.File(c.mode + ".port");
    ProcessOutput served;
    std::thread server([&] {
      served = RunProgram("/usr/bin/python3", {dir.File("server.py"), c.mode, host.path, other.path, portFile}, "",
                          std::chrono::seconds(90));
    });
    std::string port;
    for (int i = 0; i < 2400 && port.empty(); ++i) {
      if (std::filesystem::exists(portFile)) {
        port = ReadFile(portFile);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    Error err = Error::New("server did not start");
    if (!port.empty()) {
      EXPECT_TRUE(RunCo([&]() -> asio::awaitable<void> {
        ClientConfig config;
        config.user = "vexil";
        config.key = keys.user;
        config.hostKey = host.key.Public();
        auto conn = co_await Dial(static_cast<std::uint16_t>(std::stoi(port)), config);
        err = conn.ok() ? Error() : conn.error();
        if (conn) (*conn)->Close();
      }));
    }
    server.join();
    if (c.connects) {
      EXPECT_FALSE(err) << err.Message() << "\n" << served.out << served.err;
    } else {
      EXPECT_TRUE(Is(err, ErrSignatureInvalid)) << err.Message();
      EXPECT_TRUE(contains(err.Message(), "host key signature")) << err.Message();
    }
  }
}

TEST(ClientTest, AnUnauthorizedKeyIsRefused) {
  Keys keys;
  TestServer server(serverFor(keys));
  Error err;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    ClientConfig config = clientFor(keys, server);
    config.key = keys.other;
    auto conn = co_await Dial(server.Port(), config);
    err = conn.ok() ? Error::New("connected") : conn.error();
  }));
  EXPECT_TRUE(Is(err, ErrAuthFailed)) << err.Message();
  ASSERT_TRUE(server.WaitForEvents("auth-rejected"));
}

TEST(ClientTest, GlobalRequestsAreAnsweredByTheHook) {
  Keys keys;
  TestServer server(serverFor(keys));
  std::vector<std::string> results;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    struct Case {
      std::string name;
      Bytes payload;
      bool wantReply;
    };
    const std::vector<Case> cases = {
        {"keepalive@openssh.com", {}, false},  // goes out before the next one is answered
        {"ping@vexil.test", {}, true},
        {"unknown@vexil.test", {}, true},
        {"probe@vexil.test", {}, true},
        {"probe@vexil.test", {1, 2}, true},  // a probe with a payload is not one
    };
    for (const auto& c : cases) {
      auto reply = co_await (*conn)->GlobalRequest(c.name, c.payload, c.wantReply);
      if (!reply) {
        results.push_back("error " + reply.error().Message());
        continue;
      }
      std::string text = c.name + " " + (reply->ok ? "ok" : "refused");
      if (!reply->payload.empty()) text += " " + std::string(Reader(reply->payload).StringText());
      results.push_back(text);
    }
    (*conn)->Close();
  }));
  EXPECT_EQ(results, (std::vector<std::string>{"keepalive@openssh.com ok", "ping@vexil.test ok pong",
                                                "unknown@vexil.test refused", "probe@vexil.test ok",
                                                "probe@vexil.test refused"}));
  ASSERT_TRUE(server.WaitForEvents("global keepalive@openssh.com want=0"));
  EXPECT_EQ(server.EventsWith("probe accepted").size(), 1u);
}

TEST(ClientTest, RefusedRequestsAndChannelsLeaveTheRestWorking) {
  Keys keys;
  TestServer server(serverFor(keys));
  Error openErr;
  std::vector<bool> replies;
  CommandResult sameChannel;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    // A forwarding channel: refused with the hook's reason and text.
    Writer target;
    target.String("127.0.0.1").Uint32(22).String("127.0.0.1").Uint32(4242);
    auto forward = co_await (*conn)->OpenChannel("direct-tcpip", target.Take());
    openErr = forward.ok() ? Error::New("opened") : forward.error();
    // On one session channel: pty-req, env and shell are refused, then exec runs.
    auto ch = co_await (*conn)->OpenSession();
    if (!ch) co_return;
    Writer pty;
    pty.String("xterm").Uint32(80).Uint32(24).Uint32(0).Uint32(0).String("");
    for (auto [type, payload] : std::vector<std::pair<std::string, Bytes>>{
             {"pty-req", pty.Take()}, {"env", {}}, {"shell", {}}}) {
      auto r = co_await (*ch)->SendRequest(type, true, payload);
      replies.push_back(r.ok() && *r);
    }
    Error execErr = co_await (*ch)->Exec("echo same channel");
    if (execErr) {
      sameChannel.error = execErr;
      co_return;
    }
    sameChannel.out = co_await ReadAll(*ch, false);
    co_await (*ch)->WaitClosed();
    sameChannel.status = (*ch)->ExitStatus();
    (*conn)->Close();
  }));
  EXPECT_TRUE(Is(openErr, ErrChannelOpenFailed)) << openErr.Message();
  EXPECT_EQ(openErr.Message(),
            "ssh: channel open refused: unknown channel type: only session channels are supported (reason 3)");
  EXPECT_EQ(replies, (std::vector<bool>{false, false, false}));
  ASSERT_FALSE(sameChannel.error) << sameChannel.error.Message();
  EXPECT_EQ(sameChannel.out, "same channel\n");
  EXPECT_EQ(sameChannel.status, 0u);
  EXPECT_EQ(server.EventsWith("request-rejected").size(), 3u);
}

TEST(ClientTest, RequestsLeftWaitingWhenTheServerClosesTheChannelAreRefusedBeforeItsClose) {
  Keys keys;
  TestServer server(serverFor(keys));
  std::optional<Result<bool>> exec, queued;
  std::string execOut;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenSession();
    if (!ch) co_return;
    // Both requests leave at once: the server runs the exec and closes the channel; the "env"
    // behind it is never taken up and must still be answered, before the CLOSE.
    auto send = [](std::shared_ptr<Channel> c, std::string type, Bytes payload) -> asio::awaitable<Result<bool>> {
      co_return co_await c->SendRequest(type, true, payload);
    };
    Writer env;
    env.String("LANG").String("C");
    auto [e, q, out] = co_await (send(*ch, "exec", ExecPayload("sleep 0.2; echo done")) &&
                                 send(*ch, "env", env.Take()) && ReadAll(*ch, false));
    exec = std::move(e);
    queued = std::move(q);
    execOut = out;
    co_await (*ch)->WaitClosed();
    (*conn)->Close();
  }));
  ASSERT_TRUE(exec.has_value() && exec->ok() && **exec);
  EXPECT_EQ(execOut, "done\n");
  ASSERT_TRUE(queued.has_value());
  ASSERT_TRUE(queued->ok()) << "the request got no answer before the channel closed: " << queued->error().Message();
  EXPECT_FALSE(**queued);
}

// Sends `data` through the "echo" subsystem while reading it back; returns what came back.
asio::awaitable<std::string> echo(ClientConnection& conn, const std::string& data, std::uint32_t* window = nullptr) {
  auto ch = co_await conn.OpenSession();
  if (!ch) co_return "open: " + ch.error().Message();
  Error subsystemErr = co_await (*ch)->Subsystem("echo");
  if (subsystemErr) co_return "subsystem: " + subsystemErr.Message();
  auto send = [](std::shared_ptr<Channel> c, const std::string& d) -> asio::awaitable<bool> {
    Error e = co_await c->Write(AsBytes(d));
    if (!e) e = co_await c->SendEOF();
    co_return !e;
  };
  auto [back, sent] = co_await (ReadAll(*ch, false) && send(*ch, data));
  if (window != nullptr) *window = (*ch)->ReceiveWindow();
  if (!sent) co_return "send failed";
  co_return back;
}

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST(ClientTest, EverySuiteCarriesDataBothWaysAcrossRekeysFromBothSides) {
  Keys keys;
  TestServerOptions options = serverFor(keys);
  options.transport.rekeyBytes = 512 * 1024;
  TestServer server(std::move(options));
  const std::string data = patterned(6 * 1024 * 1024 + 77);
  struct Suite {
    std::string kex;  // empty: the client's own preference, the first of our list
    std::string cipher;
    std::string mac;
  };
  std::vector<Suite> suites = {
      {"", "chacha20-poly1305@openssh.com", "hmac-sha2-256"}, {"", "aes256-gcm@openssh.com", "hmac-sha2-256"},
      {"", "aes128-gcm@openssh.com", "hmac-sha2-256"},        {"", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
      {"", "aes128-ctr", "hmac-sha2-512-etm@openssh.com"},    {"", "aes256-ctr", "hmac-sha2-256"},
      {"", "aes128-ctr", "hmac-sha2-512"},
  };
  for (const std::string& kex : SupportedKex()) suites.push_back({kex, "aes256-ctr", "hmac-sha2-512-etm@openssh.com"});
  for (const auto& s : suites) {
    SCOPED_TRACE(s.kex + " " + s.cipher + " " + s.mac);
    std::string back;
    std::uint64_t clientKex = 0;
    ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
      ClientConfig config = clientFor(keys, server);
      if (!s.kex.empty()) config.transport.kexAlgorithms = {s.kex};
      config.transport.ciphers = {s.cipher};
      config.transport.macs = {s.mac};
      config.transport.rekeyBytes = 300 * 1024;
      auto conn = co_await Dial(server.Port(), config);
      if (!conn) {
        back = conn.error().Message();
        co_return;
      }
      back = co_await echo(**conn, data);
      const Transport& t = (*conn)->GetTransport();
      clientKex = t.KexCount();
      EXPECT_EQ(t.Negotiated().kex, s.kex.empty() ? std::string(kKexMlKem768X25519) : s.kex);
      EXPECT_EQ(t.Negotiated().cipherServerToClient->name, s.cipher);
      EXPECT_TRUE(t.StrictKex());
      (*conn)->Close();
    }));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_GE(clientKex, 8u);  // 6 MiB each way: re-exchanges every few hundred KiB
  }
}

TEST(ClientTest, KeysAreReExchangedAfterTheIntervalWhileDataFlows) {
  // With a 20 ms interval, exchanges follow one another while data keeps flowing (one may
  // already happen while the client logs in): echo rounds run until two more exchanges have
  // completed, and every round comes back whole across them.
  Keys keys;
  TestServer server(serverFor(keys));
  std::uint64_t before = 0, after = 0;
  std::string sent, back;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    ClientConfig config = clientFor(keys, server);
    config.transport.rekeyInterval = std::chrono::milliseconds(20);
    auto conn = co_await Dial(server.Port(), config);
    if (!conn) co_return;
    const Transport& transport = (*conn)->GetTransport();
    before = transport.KexCount();
    for (int i = 0; i < 100000 && transport.KexCount() < before + 2; ++i) {
      const std::string round = "round " + std::to_string(i) + ";";
      sent += round;
      back += co_await echo(**conn, round);
    }
    after = transport.KexCount();
    (*conn)->Close();
  }));
  EXPECT_EQ(back, sent);
  EXPECT_GE(before, 1u);
  EXPECT_GE(after, before + 2);
}

TEST(ClientTest, ReceiveWindowGrowsWithTheFlowUpToItsLimit) {
  Keys keys;
  TestServer server(serverFor(keys));
  const std::string data = patterned(48 * 1024 * 1024);
  std::string back;
  std::uint32_t window = 0;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    back = co_await echo(**conn, data, &window);
    (*conn)->Close();
  }));
  EXPECT_TRUE(back == data);
  EXPECT_GT(window, 2u * 1024 * 1024);
  EXPECT_LE(window, 16u * 1024 * 1024);
}

TEST(ClientTest, ChannelsAreCappedPerConnection) {
  Keys keys;
  TestServerOptions options = serverFor(keys);
  options.limits.maxChannels = 3;
  TestServer server(std::move(options));
  std::vector<std::string> outcomes;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    std::vector<std::shared_ptr<Channel>> held;
    for (int i = 0; i < 4; ++i) {
      auto ch = co_await (*conn)->OpenSession();
      outcomes.push_back(ch.ok() ? "open" : ch.error().Message());
      if (ch) {
        (void)co_await (*ch)->Subsystem("hold");
        held.push_back(*ch);
      }
    }
    // Closing one makes room again.
    (void)co_await held.front()->Close();
    co_await held.front()->WaitClosed();
    auto again = co_await (*conn)->OpenSession();
    outcomes.push_back(again.ok() ? "open" : again.error().Message());
    (*conn)->Close();
  }));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"open", "open", "open",
                                                "ssh: channel open refused: too many channels (reason 4)", "open"}));
}

TEST(ClientTest, APeerThatIgnoresTheWindowIsDisconnected) {
  Keys keys;
  TestServer server(serverFor(keys));
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenSession();
    if (!ch) co_return;
    (void)co_await (*ch)->Subsystem("hold");  // never reads: the window is not refilled
    // Bypass our own flow control: 9 × 256 KiB into the server's 2 MiB window (channel 0).
    Bytes chunk(256 * 1024, 'x');
    for (int i = 0; i < 9; ++i) {
      Writer w;
      w.Byte(kMsgChannelData).Uint32(0).String(chunk);
      (*conn)->GetTransport().Post(w.Take());
    }
    (void)co_await (*conn)->Wait();
  }));
  ASSERT_TRUE(server.WaitForEvents("connection-ended"));
  auto end = server.EventsWith("connection-ended").front();
  EXPECT_TRUE(contains(end, "beyond its window")) << end;
}

TEST(ClientTest, ConnectEndsWithItsContextWhenThePeerNeverSpeaks) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Keys keys;
  Error err;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ctx, cancel] = WithTimeout(Context::Background(), io.get_executor(), std::chrono::milliseconds(300));
        ClientConfig config;
        config.user = "vexil";
        config.key = keys.user;
        config.hostKey = keys.other.Public();
        auto conn = co_await Dial(silent.local_endpoint().port(), config, ctx);
        err = conn.ok() ? Error::New("connected") : conn.error();
        cancel();
        done = true;
      },
      [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(done);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
}

// Both ends on one io_context, so that the test can hold the server's connection.
TEST(ClientTest, TheServerSideCanEndAConnectionAndItsSessions) {
  Keys keys;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto hostKey = *PrivateKey::Generate();
  bool sessionSawEnd = false;
  Error serveErr = Error::New("not served");
  Error clientEnd = Error::New("not ended");
  std::string permission;
  std::shared_ptr<ServerConnection> serverConn;

  auto serverSide = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ServerConfig config;
    config.hostKey = hostKey;
    config.authorize = [&](const ConnectionInfo& info, const PublicKey& key) -> Result<Permissions> {
      if (!(key == keys.user.Public())) return Error::New("no");
      Permissions p;
      p.extensions["maintenance-key"] = key.AuthorizedKey();
      p.data = std::make_shared<std::string>("data for " + info.user);
      return p;
    };
    auto conn = co_await Accept(net::TcpStream::New(std::move(socket)), config, Context::Background());
    if (!conn) co_return;
    serverConn = *conn;
    permission = *std::static_pointer_cast<std::string>((*conn)->Perms().data);
    ServerHandlers h;
    h.onSession = [&](Context ctx, std::shared_ptr<ServerConnection> c,
                      std::shared_ptr<Channel> ch) -> asio::awaitable<void> {
      for (;;) {
        auto req = co_await ch->NextRequest();
        if (!req) break;
        ch->Reply(true);
        c->Close();  // from outside the reader: ends everything
        co_await ctx.Wait();
        sessionSawEnd = true;
        co_return;
      }
    };
    serveErr = co_await (*conn)->Serve(std::move(h), Context::Background());
  };
  auto clientSide = [&]() -> asio::awaitable<void> {
    ClientConfig config;
    config.user = "tech";
    config.key = keys.user;
    config.hostKey = hostKey.Public();
    auto conn = co_await Dial(acceptor.local_endpoint().port(), config);
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenSession();
    if (ch) (void)co_await (*ch)->Exec("anything");
    clientEnd = co_await (*conn)->Wait();
  };
  asio::co_spawn(io, serverSide(), [](std::exception_ptr) {});
  asio::co_spawn(io, clientSide(), [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(sessionSawEnd);
  EXPECT_FALSE(serveErr) << serveErr.Message();
  EXPECT_FALSE(clientEnd) << clientEnd.Message();
  EXPECT_EQ(permission, "data for tech");
  ASSERT_TRUE(serverConn);
  EXPECT_EQ(serverConn->User(), "tech");
  EXPECT_EQ(serverConn->ClientVersion(), "SSH-2.0-VexilClient");
  EXPECT_EQ(serverConn->Perms().extensions.at("maintenance-key"), keys.user.Public().AuthorizedKey());
}

TEST(ClientTest, AChannelServesAsAByteStream) {
  Keys keys;
  TestServer server(serverFor(keys));
  std::string back;
  ASSERT_TRUE(RunCo([&]() -> asio::awaitable<void> {
    auto conn = co_await Dial(server.Port(), clientFor(keys, server));
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenSession();
    if (!ch) co_return;
    Error subsystemErr = co_await (*ch)->Subsystem("echo");
    if (subsystemErr) co_return;
    std::shared_ptr<net::Stream> stream = (*ch)->AsStream();
    for (std::string_view part : {"request one;", "request two;"}) {
      Error writeErr = co_await stream->Write(AsBytes(part));
      if (writeErr) co_return;
      std::vector<std::uint8_t> buf(part.size());
      std::size_t got = 0;
      while (got < buf.size()) {
        auto n = co_await stream->ReadSome(std::span(buf).subspan(got));
        if (!n) co_return;
        got += *n;
      }
      back += AsText(buf);
    }
    (void)co_await stream->Close();
    std::vector<std::uint8_t> buf(8);
    auto after = co_await stream->ReadSome(buf);
    if (!after) back += " | " + after.error().Message();
    (*conn)->Close();
  }));
  EXPECT_EQ(back, "request one;request two; | use of closed network connection");
}

}  // namespace
}  // namespace vexil::ssh::testing
