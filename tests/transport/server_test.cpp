// The access server against the real OpenSSH client, paramiko and our own client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client_util.hpp"
#include "hostruntime/runtime.hpp"
#include "process_gone.hpp"
#include "relay/probe.hpp"
#include "server_fixture.hpp"

namespace vexil::transport::testing {
namespace {

namespace asio = boost::asio;

class Recorder final : public OperationRecorder {
 public:
  void Record(const OperationRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r.operation + " " + r.outcome + " " + r.code + " " + r.version);
    EXPECT_EQ(r.correlationId.size(), 32u);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST(NewServerTest, RequiredOptionsAreCheckedInOrder) {
  auto key = ssh::PrivateKey::Generate();
  ASSERT_TRUE(key.ok());
  auto authorizer = std::make_shared<StaticKeyAuthorizer>("", key->Public());
  auto runner = std::make_shared<ShellRunner>();
  struct Case {
    bool hostKey, authorizer, runner;
    std::string error;
  };
  const Case cases[] = {
      {false, false, false, "host key is required"},
      {true, false, false, "authorized technician key is required"},
      {true, true, false, "command runner is required"},
      {true, true, true, ""},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    if (c.hostKey) o.HostKey = *key;
    if (c.authorizer) o.Authorizer = authorizer;
    if (c.runner) o.Runner = runner;
    auto server = NewServer(o);
    EXPECT_EQ(server ? "" : server.error().Message(), c.error);
    if (!server) continue;
    // Public-key logins only, three attempts, and two minutes to log in: time for a person to
    // compare the host key's fingerprint and answer the client.
    EXPECT_EQ((*server)->Config().maxAuthAttempts, 3);
    EXPECT_EQ((*server)->Config().loginDeadline, std::chrono::seconds(120));
  }

  // The runtime wrapper: no listener is the retired legacy transport; a server that cannot be
  // built closes the listener it was given; Close runs once.
  EXPECT_EQ(hostruntime::Start(nullptr, {}).error().Message(),
            "outbound relay listener is required; legacy transport is retired");
  asio::io_context io;
  auto listener = relay::Listener::New(io.get_executor());
  EXPECT_EQ(hostruntime::Start(listener, {}).error().Message(), "host key is required");
  EXPECT_TRUE(listener->Closed());
  ServerOptions o{.HostKey = *key, .Authorizer = authorizer, .Runner = runner};
  auto runtime = hostruntime::Start(relay::Listener::New(io.get_executor()), o);
  ASSERT_TRUE(runtime.ok());
  EXPECT_FALSE((*runtime)->StopAccepting());
  EXPECT_FALSE((*runtime)->StopAccepting());
  EXPECT_FALSE((*runtime)->Close());
  EXPECT_FALSE((*runtime)->Close());
  EXPECT_FALSE(hostruntime::Close(nullptr));
}

TEST(StaticKeyAuthorizerTest, UserAndKeyMustMatch) {
  auto key = ssh::PrivateKey::Generate();
  auto other = ssh::PrivateKey::Generate();
  ASSERT_TRUE(key.ok() && other.ok());
  StaticKeyAuthorizer named("vexil-rescue", key->Public());
  EXPECT_FALSE(named.Authorize("vexil-rescue", key->Public(), Time::Now()));
  EXPECT_EQ(named.Authorize("root", key->Public(), Time::Now()).Message(), "ssh user \"root\" is not allowed");
  EXPECT_EQ(named.Authorize("vexil-rescue", other->Public(), Time::Now()).Message(),
            "public key " + other->Public().Fingerprint() + " is not authorized");
  StaticKeyAuthorizer anyone("", key->Public());
  EXPECT_FALSE(anyone.Authorize("whoever", key->Public(), Time()));
}

class AccessServerTest : public ServerFixture {};

TEST_F(AccessServerTest, ExecReportsOutputErrorAndExitStatus) {
  auto recorder = std::make_shared<Recorder>();
  Start({.Operations = recorder, .Version = "0.16.3"});
  auto ok = Ssh("echo out; echo err >&2");
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");
  auto three = Ssh("exit 3");
  EXPECT_EQ(three.exitCode, 3);
  auto big = Ssh("head -c 20000000 /dev/urandom | sha256sum | cut -c1-64; head -c 5000000 /dev/zero");
  EXPECT_EQ(big.exitCode, 0);
  EXPECT_EQ(big.out.size(), 65u + 5000000u);

  ASSERT_TRUE(server_->Events().WaitFor("running technician command", 3));
  EXPECT_EQ(server_->Events().With("exec: running technician command {length=22}").size(), 1u);
  EXPECT_EQ(server_->Events().With("ssh: technician session authenticated {client=SSH-2.0-OpenSSH_").size(), 3u);
  EXPECT_EQ(server_->Events().With("ssh: public key accepted {fingerprint=" + tech_.key.Public().Fingerprint() +
                                   ", user=vexil-rescue}").size(),
            3u);
  // The command text is never logged.
  for (const auto& line : server_->Events().Lines()) EXPECT_FALSE(contains(line, "echo out")) << line;
  auto records = recorder->Records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "exec started ok 0.16.3"), 3);
  EXPECT_EQ(std::count(records.begin(), records.end(), "exec succeeded ok 0.16.3"), 2);
  EXPECT_EQ(std::count(records.begin(), records.end(), "exec failed operation_failed 0.16.3"), 1);
}

// paramiko can send what stock ssh does not: an empty exec, and the transport probe.
constexpr std::string_view kParamikoScript = R"PY(
import socket, sys
import paramiko

port, key_file, probe = int(sys.argv[1]), sys.argv[2], sys.argv[3]
key = paramiko.Ed25519Key.from_private_key_file(key_file)
sock = socket.create_connection(("127.0.0.1", port), timeout=30)
t = paramiko.Transport(sock)
t.start_client(timeout=30)
t.auth_publickey("vexil-rescue", key)

def finish(ch):
    out = ch.makefile("rb").read()
    err = ch.makefile_stderr("rb").read()
    return "%r %r %d" % (out.decode(), err.decode(), ch.recv_exit_status())

ch = t.open_session()
ch.exec_command("")
print("empty=" + finish(ch), flush=True)

reply = t.global_request(probe, wait=True)
print("probe=" + ("answered" if reply is not None else "refused"), flush=True)
t.close()
)PY";

TEST_F(AccessServerTest, ParamikoEmptyCommandAndProbe) {
  std::atomic<int> probes{0};
  Start({.OnTransportProbe = [&](const std::shared_ptr<net::Stream>&) {
           ++probes;
           return Error();
         },
         .CanTransportProbe = [](const std::shared_ptr<net::Stream>&) { return true; }});
  ssh::testing::WriteFile(dir_.File("client.py"), kParamikoScript);
  auto r = ssh::testing::RunProgram(
      "/usr/bin/python3", {dir_.File("client.py"), std::to_string(server_->Port()), tech_.path,
                  std::string(relay::kTransportProbeRequest)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "empty='' 'vexil-rescue: command is empty\\n' 1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "probe=answered\n")) << r.out;
  EXPECT_EQ(probes.load(), 1);
}

// paramiko and OpenSSH give a channel up once a request on it fails; our client does not.
TEST_F(AccessServerTest, RefusedRequestsLeaveTheChannelForALaterExec) {
  Start();
  std::optional<bool> pty, shell;
  ssh::testing::CommandResult after;
  ASSERT_TRUE(ssh::testing::RunCo([&]() -> asio::awaitable<void> {
    ssh::ClientConfig config{.user = "vexil-rescue", .key = tech_.key, .hostKey = server_->HostKey().Public()};
    auto conn = co_await ssh::testing::Dial(server_->Port(), config);
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenSession();
    if (!ch) co_return;
    auto p = co_await (*ch)->SendRequest("pty-req", true);
    if (p) pty = *p;
    auto s = co_await (*ch)->SendRequest("shell", true);
    if (s) shell = *s;
    after.error = co_await (*ch)->Exec("echo after");
    after.out = co_await ssh::testing::ReadAll(*ch, false);
    co_await (*ch)->WaitClosed();
    after.status = (*ch)->ExitStatus();
    (*conn)->Close();
  }));
  EXPECT_EQ(pty, std::optional<bool>(false));
  EXPECT_EQ(shell, std::optional<bool>(false));
  EXPECT_EQ(after.out, "after\n");
  EXPECT_EQ(after.status, std::optional<std::uint32_t>(0));
  EXPECT_EQ(server_->Events().With("ssh: request rejected {type=pty-req}").size(), 1u);
  EXPECT_EQ(server_->Events().With("ssh: request rejected {type=shell}").size(), 1u);

  // Stock ssh: an environment request (no reply wanted) is refused, the command still runs.
  auto env = Ssh("echo ran", {"-o", "SetEnv=VEXIL_TEST=1"});
  EXPECT_EQ(env.out, "ran\n");
  EXPECT_EQ(server_->Events().With("ssh: request rejected {type=env}").size(), 1u);
}

struct ProbeCase {
  std::string name;
  bool hooks;
  bool can;
  std::string request;
  std::string payload;
  bool answered;
};

TEST_F(AccessServerTest, TheProbeIsAnsweredOnlyWhenTheHooksAllowIt) {
  std::atomic<bool> can{false};
  std::atomic<int> probes{0};
  Start({.OnTransportProbe = [&](const std::shared_ptr<net::Stream>& raw) {
           EXPECT_TRUE(raw != nullptr);
           ++probes;
           return Error::New("ignored");
         },
         .CanTransportProbe = [&](const std::shared_ptr<net::Stream>&) { return can.load(); }});
  const std::string name(relay::kTransportProbeRequest);
  const ProbeCase cases[] = {
      {"allowed", true, true, name, "", true},
      {"refused by the hook", true, false, name, "", false},
      {"with a payload", true, true, name, "x", false},
      {"another name", true, true, "other@vexil.dev", "", false},
  };
  for (const auto& c : cases) {
    can = c.can;
    std::optional<bool> answered;
    ASSERT_TRUE(ssh::testing::RunCo([&]() -> asio::awaitable<void> {
      ssh::ClientConfig config{.user = "vexil-rescue", .key = tech_.key, .hostKey = server_->HostKey().Public()};
      auto conn = co_await ssh::testing::Dial(server_->Port(), config);
      if (!conn) co_return;
      Bytes payload(c.payload.begin(), c.payload.end());
      auto reply = co_await (*conn)->GlobalRequest(c.request, payload, true);
      if (reply) answered = reply->ok;
      (*conn)->Close();
    })) << c.name;
    ASSERT_TRUE(answered.has_value()) << c.name;
    EXPECT_EQ(*answered, c.answered) << c.name;
  }
  EXPECT_EQ(probes.load(), 1);
}

TEST_F(AccessServerTest, WithoutProbeHooksTheProbeIsRefused) {
  Start();
  std::optional<bool> answered;
  ASSERT_TRUE(ssh::testing::RunCo([&]() -> asio::awaitable<void> {
    ssh::ClientConfig config{.user = "vexil-rescue", .key = tech_.key, .hostKey = server_->HostKey().Public()};
    auto conn = co_await ssh::testing::Dial(server_->Port(), config);
    if (!conn) co_return;
    auto reply = co_await (*conn)->GlobalRequest(std::string(relay::kTransportProbeRequest), {}, true);
    if (reply) answered = reply->ok;
    (*conn)->Close();
  }));
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(*answered);
}

int freeLocalPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

TEST_F(AccessServerTest, ForwardingChannelsAreRefusedAndTheConnectionStaysUp) {
  Start();
  auto w = Ssh("", {"-o", "LogLevel=INFO", "-W", "127.0.0.1:9"});
  EXPECT_NE(w.exitCode, 0);
  EXPECT_TRUE(contains(w.err, "open failed: unknown channel type: only session channels are supported")) << w.err;

  // -L while a command runs: the forwarded connection is refused, the command goes on.
  const int localPort = freeLocalPort();
  const std::string flag = dir_.File("go-on");
  ProcessOutput forward;
  std::thread client([&] {
    forward = Ssh("i=0; while [ ! -e " + flag + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; echo done",
                  {"-o", "LogLevel=INFO", "-L", std::to_string(localPort) + ":127.0.0.1:9"});
  });
  ASSERT_TRUE(server_->Events().WaitFor("running technician command"));
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(localPort));
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[16];
  EXPECT_LE(read(s, buf, sizeof buf), 0);  // the client closes it once the server refuses
  close(s);
  ssh::testing::WriteFile(flag, "");
  client.join();
  EXPECT_EQ(forward.exitCode, 0) << forward.err;
  EXPECT_EQ(forward.out, "done\n");
  EXPECT_TRUE(contains(forward.err, "open failed: unknown channel type: only session channels are supported"))
      << forward.err;
}

TEST_F(AccessServerTest, LoginIsByTheOneKeyAndUserWithThreeAttempts) {
  Start();
  std::vector<std::string> wrong;
  for (int i = 0; i < 3; ++i) wrong.push_back(ssh::testing::MakeKey(dir_, "wrong" + std::to_string(i)).path);
  auto refused = Ssh("echo never", {"-o", "LogLevel=INFO"}, {wrong[0], wrong[1], wrong[2], tech_.path});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_TRUE(contains(refused.err, "too many authentication failures")) << refused.err;
  EXPECT_EQ(refused.out, "");
  ASSERT_TRUE(server_->Events().WaitFor("ssh: handshake rejected"));
  EXPECT_EQ(server_->Events().With("ssh: public key rejected").size(), 3u);
  EXPECT_EQ(server_->Events().With("ssh: public key accepted").size(), 0u);

  auto wrongUser = Ssh("echo never", {}, {tech_.path}, "administrator");
  EXPECT_EQ(wrongUser.exitCode, 255);
  EXPECT_TRUE(contains(wrongUser.err, "Permission denied (publickey)")) << wrongUser.err;
  EXPECT_EQ(server_->Events().With("public key rejected {fingerprint=" + tech_.key.Public().Fingerprint() +
                                   ", user=administrator}").size(),
            1u);

  auto other = ssh::PrivateKey::Generate();
  ASSERT_TRUE(other.ok());
  TrustHostKey(other->Public());
  auto spoofed = Ssh("echo never");
  EXPECT_EQ(spoofed.exitCode, 255);
  EXPECT_TRUE(contains(spoofed.err, "Host key verification failed")) << spoofed.err;
}

// Offers keys one after another on one connection, as paramiko lets a client do, and prints
// one line per offer: its SHA-256 fingerprint and "accepted", "refused" or "closed". An offer
// is "ed25519:<file>", "ecdsa:<file>", or "forged:<file>:<signer file>": the public key of the
// first file with a signature made by the second.
constexpr std::string_view kKeyOffersScript = R"PY(
import base64, hashlib, socket, sys
import paramiko

class Forged(paramiko.PKey):
    def __init__(self, shown, signer):
        self.shown, self.signer, self.public_blob = shown, signer, None
    def get_name(self):
        return self.shown.get_name()
    def asbytes(self):
        return self.shown.asbytes()
    def can_sign(self):
        return True
    def sign_ssh_data(self, data, algorithm=None):
        return self.signer.sign_ssh_data(data, algorithm)

def load(offer):
    kind, _, rest = offer.partition(":")
    if kind == "ed25519":
        return paramiko.Ed25519Key.from_private_key_file(rest)
    if kind == "ecdsa":
        return paramiko.ECDSAKey.from_private_key_file(rest)
    shown, signer = rest.split(":")
    return Forged(paramiko.Ed25519Key.from_private_key_file(shown), paramiko.Ed25519Key.from_private_key_file(signer))

port, user, offers = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
t = paramiko.Transport(socket.create_connection(("127.0.0.1", port), timeout=30))
t.start_client(timeout=30)
for offer in offers:
    key = load(offer)
    fingerprint = "SHA256:" + base64.b64encode(hashlib.sha256(key.asbytes()).digest()).decode().rstrip("=")
    if not t.is_active():
        outcome = "closed"
    else:
        try:
            t.auth_publickey(user, key)
            outcome = "accepted" if t.is_authenticated() else "refused"
        except paramiko.AuthenticationException:
            outcome = "refused"
        except paramiko.SSHException:
            outcome = "closed"
    print(fingerprint, outcome, flush=True)
t.close()
)PY";

// Every refused key offer is a "public key rejected" event and an attempt: a key type we do not
// take, a repeated offer of the same key, and the technician's own key with a signature made by
// another key.
TEST_F(AccessServerTest, EveryRefusedKeyOfferIsReportedAndCounted) {
  Start();
  ssh::testing::WriteFile(dir_.File("offers.py"), kKeyOffersScript);
  auto ecdsa = ssh::testing::RunProgram("ssh-keygen", {"-q", "-t", "ecdsa", "-N", "", "-f", dir_.File("ecdsa")});
  ASSERT_EQ(ecdsa.exitCode, 0) << ecdsa.err;
  auto wrong = ssh::testing::MakeKey(dir_, "wrong");
  auto offers = [&](std::vector<std::string> list) {
    std::vector<std::string> args{dir_.File("offers.py"), std::to_string(server_->Port()), "vexil-rescue"};
    args.insert(args.end(), list.begin(), list.end());
    auto r = ssh::testing::RunProgram("/usr/bin/python3", args, "", std::chrono::seconds(60));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  const std::string wrongPrint = wrong.key.Public().Fingerprint();
  const std::string techPrint = tech_.key.Public().Fingerprint();
  auto rejected = [&](const std::string& fingerprint) {
    return server_->Events().With("ssh: public key rejected {fingerprint=" + fingerprint + ", user=vexil-rescue}").size();
  };

  // Three refusals end the connection before the right key gets its turn.
  auto out = offers({"ecdsa:" + dir_.File("ecdsa"), "ed25519:" + wrong.path, "ed25519:" + wrong.path,
                     "ed25519:" + tech_.path});
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  const std::string ecdsaPrint = out.substr(0, out.find(' '));
  EXPECT_EQ(out, ecdsaPrint + " refused\n" + wrongPrint + " refused\n" + wrongPrint + " refused\n" + techPrint +
                     " closed\n");
  ASSERT_TRUE(server_->Events().WaitFor("ssh: handshake rejected"));
  EXPECT_EQ(rejected(ecdsaPrint), 1u);
  EXPECT_EQ(rejected(wrongPrint), 2u);
  EXPECT_TRUE(contains(server_->Events().With("ssh: handshake rejected").front(), "too many authentication failures"));
  EXPECT_TRUE(server_->Events().With("public key accepted").empty());

  // The technician's public key is no secret: a signature by any other key is refused, and the
  // right signature then logs in on the same connection.
  out = offers({"forged:" + tech_.path + ":" + wrong.path, "ed25519:" + tech_.path});
  EXPECT_EQ(out, techPrint + " refused\n" + techPrint + " accepted\n");
  EXPECT_EQ(rejected(techPrint), 1u);
  ASSERT_TRUE(server_->Events().WaitFor("ssh: technician session authenticated"));
}

TEST_F(AccessServerTest, BulkClosing) {
  Start();
  auto longRunning = [&] { return Ssh("sleep 60; echo never"); };

  // CloseConnections ends current sessions; the next connection is served.
  ProcessOutput first;
  std::thread a([&] { first = longRunning(); });
  ASSERT_TRUE(server_->Events().WaitFor("running technician command"));
  EXPECT_FALSE(server_->OnLoop([&] { return server_->GetServer()->CloseConnections(); }));
  a.join();
  EXPECT_EQ(first.exitCode, 255);
  EXPECT_EQ(first.out, "");
  auto next = Ssh("echo served");
  EXPECT_EQ(next.out, "served\n");

  // CloseAll ends them and closes the next connection at once; Serve returns without error.
  ProcessOutput second;
  std::thread b([&] { second = longRunning(); });
  ASSERT_TRUE(server_->Events().WaitFor("running technician command", 3));
  EXPECT_FALSE(server_->OnLoop([&] { return server_->GetServer()->CloseAll(); }));
  b.join();
  EXPECT_EQ(second.exitCode, 255);
  auto refused = Ssh("echo never");
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_EQ(refused.out, "");
  for (int i = 0; i < 200 && !server_->Served(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(server_->Served());
  EXPECT_EQ(server_->ServeResult(), "");
}

TEST_F(AccessServerTest, FileTransferThroughTheServer) {
  auto recorder = std::make_shared<Recorder>();
  Start({.Operations = recorder, .Version = "0.16.3"});
  const std::string source = dir_.File("source.bin");
  auto made = ssh::testing::RunProgram("head", {"-c", "268435456", "/dev/urandom"});
  ASSERT_EQ(made.exitCode, 0);
  ssh::testing::WriteFile(source, made.out);
  made.out.clear();
  const std::string uploaded = dir_.File("uploaded.bin");
  const std::string back = dir_.File("back.bin");
  auto r = Sftp("put " + source + " " + uploaded + "\nget " + uploaded + " " + back + "\nls -l " + dir_.Path() + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "uploaded.bin")) << r.out;
  auto same = ssh::testing::RunProgram("cmp", {source, uploaded});
  EXPECT_EQ(same.exitCode, 0) << same.out;
  same = ssh::testing::RunProgram("cmp", {source, back});
  EXPECT_EQ(same.exitCode, 0) << same.out;

  auto missing = Sftp("get " + dir_.File("nothing-here") + " " + dir_.File("x") + "\n");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_TRUE(contains(missing.err, "not found")) << missing.err;

  ASSERT_TRUE(server_->Events().WaitFor("sftp: file transfer session ended", 2));
  EXPECT_EQ(server_->Events().With("sftp: file transfer session started").size(), 2u);
  auto records = recorder->Records();
  EXPECT_EQ(std::count(records.begin(), records.end(), "request started ok 0.16.3"), 2);
  EXPECT_EQ(std::count(records.begin(), records.end(), "request succeeded ok 0.16.3"), 2);
}

TEST_F(AccessServerTest, ACommandIsKilledWithItsGroupWhenTheClientGoesAway) {
  Start();
  const std::string pids = dir_.File("pids");
  // The client goes away once the command says it runs (with a program it started).
  std::string seen;
  ASSERT_TRUE(ssh::testing::RunCo([&]() -> asio::awaitable<void> {
    ssh::ClientConfig config;
    config.user = "vexil-rescue";
    config.key = tech_.key;
    config.hostKey = server_->HostKey().Public();
    auto conn = co_await ssh::testing::Dial(server_->Port(), config);
    if (!conn) co_return;
    auto ch = co_await (*conn)->OpenSession();
    if (!ch) co_return;
    const std::string command = "sleep 300 & echo $$ $! > " + pids + "; echo ready; wait";
    Error execErr = co_await (*ch)->Exec(command);
    if (execErr) co_return;
    std::vector<std::uint8_t> buf(1024);
    while (seen.find("ready") == std::string::npos) {
      auto n = co_await (*ch)->Read(buf);
      if (!n) break;
      seen.append(AsText(std::span<const std::uint8_t>(buf).first(*n)));
    }
    (*conn)->Close();
  }));
  ASSERT_EQ(seen, "ready\n");
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(ProcessGone(shell));
  EXPECT_TRUE(ProcessGone(sleeper));
}

// What a command leaves running outlives it: the client gets the command's status and the end
// of its channel while the program is still there, and it goes on with its work afterwards.
TEST_F(AccessServerTest, ProgramsACommandLeavesRunningOutliveItsChannel) {
  Start();
  const std::string go = dir_.File("go");
  const std::string marker = dir_.File("marker");
  // The program keeps the command's output pipes open and waits (two minutes at most) for `go`.
  auto r = Ssh("(i=0; until [ -e " + go + " ] || [ $i -ge 2400 ]; do sleep 0.05; i=$((i+1)); done; touch " + marker +
               ") & echo started; exit 4");
  EXPECT_EQ(r.exitCode, 4) << r.err;
  EXPECT_EQ(r.out, "started\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  ssh::testing::WriteFile(go, "");
  bool appeared = false;
  for (int i = 0; i < 2400 && !appeared; ++i) {
    appeared = std::filesystem::exists(marker);
    if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(appeared);
}

}  // namespace
}  // namespace vexil::transport::testing
