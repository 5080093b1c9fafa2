// Our server against the real OpenSSH client (ssh 9.2), over loopback TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ssh/cipher.hpp"
#include "ssh/kex.hpp"
#include "ssh/wire.hpp"
#include "test_server.hpp"

namespace vexil::ssh::testing {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class OpenSshTest : public ::testing::Test {
 protected:
  void Start(TestServerOptions options = {}) {
    options.user = "tech";
    if (options.authorizedKeys.empty()) options.authorizedKeys = {user_.key.Public()};
    server_ = std::make_unique<TestServer>(std::move(options));
    TrustHostKey(server_->HostKey().Public());
  }

  void TrustHostKey(const PublicKey& key) {
    WriteFile(dir_.File("known_hosts"),
              "[127.0.0.1]:" + std::to_string(server_->Port()) + " " + key.AuthorizedKey() + "\n");
  }

  // ssh with our fixed options; `identities` are passed with -i (default: the authorized key).
  ProcessOutput Ssh(std::vector<std::string> options, const std::string& command, const std::string& input = "",
                    std::vector<std::string> identities = {}, std::string user = "tech") {
    if (identities.empty()) identities = {user_.path};
    auto args = SshClientArgs(dir_.File("known_hosts"), server_->Port(), identities, options);
    args.push_back(user + "@127.0.0.1");
    if (!command.empty()) args.push_back(command);
    return RunProgram("ssh", args, input, std::chrono::seconds(120));
  }

  TempDir dir_;
  KeyFile user_ = MakeKey(dir_, "technician");
  std::unique_ptr<TestServer> server_;
};

TEST_F(OpenSshTest, EveryCipherFamilyCarriesACommand) {
  Start();
  struct Case {
    std::string cipher;
    std::string mac;
    std::string wantMac;  // as the server negotiated it
  };
  const Case cases[] = {
      {"chacha20-poly1305@openssh.com", "hmac-sha2-256", "aead"},
      {"aes256-gcm@openssh.com", "hmac-sha2-256", "aead"},
      {"aes128-gcm@openssh.com", "hmac-sha2-512", "aead"},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"},
      {"aes128-ctr", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"},
      {"aes256-ctr", "hmac-sha2-256", "hmac-sha2-256"},
      {"aes128-ctr", "hmac-sha2-512", "hmac-sha2-512"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.mac);
    auto r = Ssh({"-c", c.cipher, "-m", c.mac}, "echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    ASSERT_TRUE(server_->WaitForEvents("connection-ended", ++n));
    auto auth = server_->EventsWith("authenticated");
    ASSERT_EQ(auth.size(), n);
    EXPECT_TRUE(contains(auth.back(), "cipher=" + c.cipher + "/" + c.cipher + " mac=" + c.wantMac)) << auth.back();
    EXPECT_TRUE(contains(auth.back(), "strict=yes")) << auth.back();
    EXPECT_TRUE(contains(auth.back(), "user=tech ")) << auth.back();
    EXPECT_TRUE(contains(auth.back(), "perm=" + user_.key.Public().AuthorizedKey())) << auth.back();
  }
  EXPECT_EQ(server_->EventsWith("connection-ended ok").size(), n);
}

TEST_F(OpenSshTest, KeyExchangeIsPostQuantumByDefaultAndEachMethodOfTheClientWorks) {
  Start();
  // What this client knows: OpenSSH 9.2 has both sntrup761 names (Debian's has the plain one too)
  // and no ML-KEM.
  auto query = RunProgram("ssh", {"-Q", "kex"}, "", std::chrono::seconds(30));
  ASSERT_EQ(query.exitCode, 0) << query.err;
  const auto known = [&](std::string_view method) { return contains("\n" + query.out, "\n" + std::string(method) + "\n"); };
  ASSERT_TRUE(known(kKexSntrup761X25519OpenSSH));

  std::size_t n = 0;
  auto run = [&](const std::string& force) {
    std::vector<std::string> options = {"-o", "LogLevel=DEBUG1"};
    if (!force.empty()) options.insert(options.end(), {"-o", "KexAlgorithms=" + force});
    return Ssh(options, "echo ran");
  };
  // The method the client's log names (its lines end in CR LF).
  auto logged = [](const std::string& err, const std::string& method) {
    return contains(err, "kex: algorithm: " + method + "\r\n") || contains(err, "kex: algorithm: " + method + "\n");
  };
  auto negotiated = [&]() -> std::string {
    if (!server_->WaitForEvents("connection-ended", ++n)) return "";
    auto auth = server_->EventsWith("authenticated");
    if (auth.size() != n) return "";
    const std::size_t at = auth.back().find(" kex=");
    return at == std::string::npos ? "" : auth.back().substr(at + 5, auth.back().find(' ', at + 5) - at - 5);
  };

  // The client's defaults: its first choice, a post-quantum one.
  auto byDefault = run("");
  EXPECT_EQ(byDefault.exitCode, 0) << byDefault.err;
  const std::string chosen = negotiated();
  EXPECT_TRUE(chosen == kKexSntrup761X25519OpenSSH || chosen == kKexSntrup761X25519) << chosen;
  EXPECT_TRUE(logged(byDefault.err, chosen)) << byDefault.err;

  for (const std::string& method : SupportedKex()) {
    SCOPED_TRACE(method);
    auto r = run(method);
    if (!known(method)) {
      // Refused by the client itself, before it connects.
      EXPECT_EQ(r.exitCode, 255);
      EXPECT_TRUE(contains(r.err, method)) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_TRUE(logged(r.err, method)) << r.err;
    EXPECT_EQ(negotiated(), method);
  }
  auto after = Ssh({}, "echo still");
  EXPECT_EQ(after.out, "still\n") << after.err;
}

TEST_F(OpenSshTest, EnvironmentPtyAndShellRequestsAreRefused) {
  Start();
  // A refused environment request (no reply wanted) does not stop the command.
  auto env = Ssh({"-o", "SetEnv=VEXIL_TEST=1"}, "echo ran");
  EXPECT_EQ(env.exitCode, 0) << env.err;
  EXPECT_EQ(env.out, "ran\n");
  ASSERT_TRUE(server_->WaitForEvents("connection-ended"));
  EXPECT_EQ(server_->EventsWith("request-rejected env").size(), 1u);

  // ssh treats a refused pseudo-terminal it was told to get (-tt) as fatal; the refusal is
  // what matters here (that a later exec on the channel runs is shown with paramiko and our
  // own client).
  auto pty = Ssh({"-tt"}, "echo ran");
  EXPECT_EQ(pty.exitCode, 255);
  EXPECT_TRUE(contains(pty.err, "PTY allocation request failed")) << pty.err;
  ASSERT_TRUE(server_->WaitForEvents("request-rejected pty-req"));

  // Without a command the client asks for a shell, which is refused.
  auto shell = Ssh({"-T"}, "", "");
  EXPECT_NE(shell.exitCode, 0);
  ASSERT_TRUE(server_->WaitForEvents("request-rejected shell"));
}

TEST_F(OpenSshTest, ForwardingChannelIsRefusedWithTheHookTextAndTheConnectionStaysUp) {
  Start();
  // -W: the only channel is a forwarding one.
  auto w = Ssh({"-o", "LogLevel=INFO", "-W", "127.0.0.1:9"}, "");
  EXPECT_NE(w.exitCode, 0);
  EXPECT_TRUE(contains(w.err, "only session channels are supported")) << w.err;

  // -L while a command runs: the forwarded connection is refused, the command finishes.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int localPort = ntohs(addr.sin_port);
  close(probe);
  const std::string flag = dir_.File("go-on");
  ProcessOutput forward;
  std::thread client([&] {
    forward = Ssh({"-o", "LogLevel=INFO", "-L", std::to_string(localPort) + ":127.0.0.1:9"},
                  "i=0; while [ ! -e " + flag + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; echo done");
  });
  ASSERT_TRUE(server_->WaitForEvents("exec i=0"));
  // The local listener is up once the command runs; connect through it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  addr.sin_port = htons(static_cast<std::uint16_t>(localPort));
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(server_->WaitForEvents("channel-refused direct-tcpip", 2));
  char buf[16];
  pollfd pfd{s, POLLIN, 0};
  if (poll(&pfd, 1, 20000) > 0) {
    EXPECT_LE(read(s, buf, sizeof buf), 0);  // closed by the client
  }
  close(s);
  WriteFile(flag, "");
  client.join();
  EXPECT_EQ(forward.exitCode, 0) << forward.err;
  EXPECT_EQ(forward.out, "done\n");
  EXPECT_TRUE(contains(forward.err, "only session channels are supported")) << forward.err;
}

TEST_F(OpenSshTest, ThreeWrongKeysEndTheConnection) {
  Start();
  std::vector<std::string> wrong;
  for (int i = 0; i < 3; ++i) wrong.push_back(MakeKey(dir_, "wrong" + std::to_string(i)).path);

  auto refused = Ssh({"-o", "LogLevel=INFO"}, "echo never", "", {wrong[0], wrong[1], wrong[2], user_.path});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_TRUE(contains(refused.err, "too many authentication failures")) << refused.err;
  EXPECT_EQ(refused.out, "");
  ASSERT_TRUE(server_->WaitForEvents("handshake-failed"));
  EXPECT_EQ(server_->EventsWith("auth-rejected").size(), 3u);
  EXPECT_EQ(server_->EventsWith("auth-accepted").size(), 0u);
  EXPECT_TRUE(contains(server_->EventsWith("handshake-failed").front(), "too many authentication failures"));

  // Two wrong keys leave room for the right one.
  auto admitted = Ssh({}, "echo in", "", {wrong[0], wrong[1], user_.path});
  EXPECT_EQ(admitted.exitCode, 0) << admitted.err;
  EXPECT_EQ(admitted.out, "in\n");

  // The right key with a user name the authorizer does not admit.
  auto wrongUser = Ssh({}, "echo never", "", {user_.path}, "someone-else");
  EXPECT_EQ(wrongUser.exitCode, 255);
  EXPECT_TRUE(contains(wrongUser.err, "Permission denied (publickey)")) << wrongUser.err;
}

TEST_F(OpenSshTest, ClientDetectsAWrongHostKey) {
  Start();
  auto other = PrivateKey::Generate();
  ASSERT_TRUE(other.ok());
  TrustHostKey(other->Public());
  auto r = Ssh({}, "echo never");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_TRUE(contains(r.err, "Host key verification failed")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(server_->EventsWith("exec").empty());
}

TEST_F(OpenSshTest, LargeTransfersStayByteExactAcrossRekeys) {
  TestServerOptions options;
  options.transport.rekeyBytes = 1024 * 1024;  // the server rekeys on its own every MiB
  Start(std::move(options));
  std::string data(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); i += 8) {
    std::uint64_t v = (i / 8) * 0x9e3779b97f4a7c15ull;
    std::memcpy(data.data() + i, &v, 8);
  }
  const std::string file = dir_.File("payload");
  WriteFile(file, data);
  auto digest = encoding::Hex(Sha256(data));

  struct Case {
    std::string cipher;
    std::string command;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"aes128-gcm@openssh.com", "sha256sum", data, digest + "  -\n"},
      {"chacha20-poly1305@openssh.com", "cat " + file, "", data},
      {"aes256-ctr", "cat", data, data},  // both directions at once
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " " + c.command);
    // The client asks for its own exchanges, too (each costs it a few round trips: rarer).
    auto r = Ssh({"-c", c.cipher, "-o", "RekeyLimit=4M"}, c.command, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), c.want.size());
    EXPECT_TRUE(r.out == c.want);
    ASSERT_TRUE(server_->WaitForEvents("connection-ended", ++n));
  }
  for (const auto& e : server_->EventsWith("connection-ended")) {
    EXPECT_TRUE(contains(e, "connection-ended ok")) << e;
    auto kex = std::stoi(e.substr(e.find("kex=") + 4));
    EXPECT_GE(kex, 16) << e;  // 32 MiB at one exchange per MiB from us, per 4 MiB from the client
  }
}

// Raw bytes to the server's port: what a broken or hostile peer could send.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool Connected() const { return connected_; }
  void Send(std::string_view data) { (void)!write(fd_, data.data(), data.size()); }
  // Everything until the server closes (bounded).
  std::string ReadToEnd() {
    std::string all;
    char buf[4096];
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return all + "<timeout>";
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The unencrypted packets after the server's version line.
std::vector<Bytes> serverPackets(const std::string& received) {
  std::vector<Bytes> out;
  auto nl = received.find('\n');
  if (nl == std::string::npos) return out;
  PacketDecoder dec;
  dec.Append(AsBytes(std::string_view(received).substr(nl + 1)));
  for (;;) {
    auto p = dec.Next();
    if (!p.ok() || !*p) return out;
    out.push_back(std::move((*p)->payload));
  }
}

TEST_F(OpenSshTest, SilentPeersAndOversizedPacketsAreCutOff) {
  TestServerOptions options;
  options.loginDeadline = std::chrono::seconds(1);
  Start(std::move(options));

  {
    RawPeer silent(server_->Port());
    ASSERT_TRUE(silent.Connected());
    std::string got = silent.ReadToEnd();
    EXPECT_EQ(got.rfind("SSH-2.0-VexilRescueHost\r\n", 0), 0u) << got.substr(0, 40);
    EXPECT_FALSE(contains(got, "<timeout>"));
    ASSERT_TRUE(server_->WaitForEvents("handshake-failed"));
    EXPECT_TRUE(contains(server_->EventsWith("handshake-failed").back(), "login deadline exceeded"));
  }
  {
    RawPeer big(server_->Port());
    ASSERT_TRUE(big.Connected());
    big.Send("SSH-2.0-Probe\r\n");
    std::string header("\x00\x10\x00\x00\x04", 5);  // packet_length 1 MiB
    big.Send(header + std::string(64, 'x'));
    std::string got = big.ReadToEnd();
    EXPECT_FALSE(contains(got, "<timeout>"));
    auto packets = serverPackets(got);
    ASSERT_EQ(packets.size(), 2u);  // KEXINIT, then the goodbye
    EXPECT_EQ(packets[0][0], kMsgKexInit);
    Reader r(packets[1]);
    EXPECT_EQ(r.Byte(), kMsgDisconnect);
    EXPECT_EQ(r.Uint32(), kDisconnectProtocolError);
    EXPECT_TRUE(contains(std::string(r.StringText()), "packet too large"));
    ASSERT_TRUE(server_->WaitForEvents("handshake-failed", 2));
  }
  {
    RawPeer garbage(server_->Port());
    garbage.Send("GET / HTTP/1.1\r\n\r\n");
    std::string got = garbage.ReadToEnd();
    EXPECT_FALSE(contains(got, "<timeout>"));
    ASSERT_TRUE(server_->WaitForEvents("handshake-failed", 3));
    EXPECT_TRUE(contains(server_->EventsWith("handshake-failed").back(), "invalid client identification"));
  }
}

}  // namespace
}  // namespace vexil::ssh::testing
