// vexil-transport-helper end to end: stock ssh and sftp through helper -> development Bridge relay
// -> the access server's test program (the Bridge joins the host side to it), driven by the
// development controller; the probe through the same path; the lease deadline; and an unanswered
// ticket request with a short wait, in process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "ssh/test_util.hpp"
#include "support/devbridge.hpp"
#include "support/run_process.hpp"
#include "techhelper/helper_process.hpp"
#include "techhelper/message.hpp"
#include "techhelper/probe.hpp"
#include "techhelper/run.hpp"

namespace vexil::techhelper {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using test::ChildProcess;

const std::string kHelper = VEXIL_HELPER_PATH;
const std::string kServer = VEXIL_TRANSPORT_SERVER_PATH;
const std::string kDevBridge = VEXIL_DEVBRIDGE_PATH;

// The access server's test program for one authorized key.
struct AccessServer {
  AccessServer(const std::string& authorizedKeys, const std::string& probe)
      : process(kServer, {authorizedKeys, "vexil", "--probe", probe}) {
    for (int i = 0; i < 2; ++i) {
      std::optional<std::string> line = process.ReadLine();
      if (!line) return;
      if (line->starts_with("port ")) port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
      if (line->starts_with("hostkey ")) hostKey = line->substr(8);
    }
  }
  ChildProcess process;
  std::uint16_t port = 0;
  std::string hostKey;
};

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vexil::testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    key_.emplace(ssh::testing::MakeKey(dir_, "tech"));
    const std::string pub = key_->key.Public().AuthorizedKey() + " tech\n";
    ssh::testing::WriteFile(dir_.File("authorized_keys"), pub);
    Result<vexil::testing::DevBridgeCode> code = bridge_.CreateCode(pub);
    ASSERT_TRUE(code) << code.error().Message();
    session_ = code->session_id;
    server_.emplace(dir_.File("authorized_keys"), "accept");
    ASSERT_NE(server_->port, 0);
    ssh::testing::WriteFile(dir_.File("known_hosts"), "device " + server_->hostKey + "\n");
    ASSERT_FALSE(setTarget(server_->port));
  }

  Error setTarget(std::uint16_t port) {
    const std::string body = "{\"session_id\":\"" + session_ + "\",\"address\":\"127.0.0.1:" + std::to_string(port) + "\"}";
    Result<devbridge::AdminResponse> r = bridge_.Admin("POST", "/admin/v1/host-targets", body);
    if (!r) return r.error();
    if (r->status != 200) return Error::New("host target: " + r->body);
    return {};
  }

  // Starts the controller and returns the helper's local port (0 on failure).
  std::uint16_t startController(std::int64_t grantSeconds = 600) {
    controller_.emplace(kDevBridge, std::vector<std::string>{"controller", "--session", session_, "--helper", kHelper,
                                                             "--admin-port", std::to_string(bridge_.AdminPort()),
                                                             "--grant-expires-in", std::to_string(grantSeconds)});
    std::optional<json::Value> ready = nextEvent("ready");
    if (!ready || !ready->Find("port")) return 0;
    return static_cast<std::uint16_t>(ready->Find("port")->Int().value_or(0));
  }

  // The next controller event of the given kind (others are kept in events_).
  std::optional<json::Value> nextEvent(const std::string& kind, std::chrono::milliseconds bound = 30s) {
    for (;;) {
      std::optional<std::string> line = controller_->ReadLine(bound);
      if (!line) return std::nullopt;
      json::Value v;
      if (json::Decode(*line, v)) continue;
      events_.push_back(v);
      const json::Value* e = v.Find("event");
      if (e && e->String() && *e->String() == kind) return v;
    }
  }

  std::vector<std::string> sshArgs(std::uint16_t port) {
    return {"-F", "none", "-p", std::to_string(port), "-i", key_->path, "-o", "IdentitiesOnly=yes", "-o",
            "IdentityAgent=none", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + dir_.File("known_hosts"), "-o",
            "StrictHostKeyChecking=yes", "-o", "HostKeyAlias=device", "-o", "LogLevel=ERROR"};
  }

  ssh::testing::ProcessOutput runSsh(std::uint16_t port, const std::string& command) {
    std::vector<std::string> args = sshArgs(port);
    args.push_back("vexil@127.0.0.1");
    args.push_back(command);
    return ssh::testing::RunProgram("/usr/bin/ssh", args, "", 120s);
  }

  vexil::testing::DevBridge bridge_;
  ssh::testing::TempDir dir_;
  std::optional<ssh::testing::KeyFile> key_;
  std::string session_;
  std::optional<AccessServer> server_;
  std::optional<ChildProcess> controller_;
  std::vector<json::Value> events_;
};

std::set<std::string> ticketConnections(const std::vector<json::Value>& events) {
  std::set<std::string> ids;
  for (const json::Value& v : events) {
    const json::Value* e = v.Find("event");
    const json::Value* c = v.Find("connection_id");
    if (e && e->String() && *e->String() == "ticket" && c && c->String()) ids.insert(*c->String());
  }
  return ids;
}

TEST_F(HelperE2E, SshExecSftpAndSimultaneousConnections) {
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();

  ssh::testing::ProcessOutput exec = runSsh(port, "echo relayed-$((6*7))");
  EXPECT_EQ(exec.exitCode, 0) << exec.err;
  EXPECT_EQ(exec.out, "relayed-42\n");

  // 64 MiB up and back down with sftp, byte for byte.
  const Bytes data = RandomBytes(64 << 20);
  ssh::testing::WriteFile(dir_.File("up.bin"), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  ssh::testing::WriteFile(dir_.File("batch"), "put " + dir_.File("up.bin") + " " + dir_.File("remote.bin") + "\nget " +
                                                  dir_.File("remote.bin") + " " + dir_.File("down.bin") + "\n");
  std::vector<std::string> args = sshArgs(port);
  args[2] = "-P";  // sftp names the port -P
  args.insert(args.begin(), {"-b", dir_.File("batch")});
  args.push_back("vexil@127.0.0.1");
  ssh::testing::ProcessOutput sftp = ssh::testing::RunProgram("/usr/bin/sftp", args, "", 300s);
  EXPECT_EQ(sftp.exitCode, 0) << sftp.err;
  const std::string down = ssh::testing::ReadFile(dir_.File("down.bin"));
  EXPECT_EQ(down.size(), data.size());
  EXPECT_TRUE(down == std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));

  // Two connections at once: each its own ticket and relay.
  (void)nextEvent("none", 1s);  // collect what has arrived so far
  const std::size_t before = ticketConnections(events_).size();
  ssh::testing::ProcessOutput a, b;
  std::thread ta([&] { a = runSsh(port, "sleep 2; echo first"); });
  std::thread tb([&] { b = runSsh(port, "sleep 2; echo second"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.out, "first\n") << a.err;
  EXPECT_EQ(b.out, "second\n") << b.err;
  (void)nextEvent("none", 1s);
  EXPECT_EQ(ticketConnections(events_).size(), before + 2);

  ASSERT_TRUE(controller_->WriteLine("disconnect"));
  std::optional<json::Value> exit = nextEvent("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Find("code")->Int().value_or(-1), 0);
  EXPECT_EQ(*exit->Find("stderr")->String(), "");
  EXPECT_EQ(controller_->Wait(), 0);
}

TEST_F(HelperE2E, KeyExchangeThroughTheRelayIsPostQuantum) {
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  auto withKex = [&](std::vector<std::string> args, const std::string& kex) {
    args.back() = "LogLevel=DEBUG1";  // in place of LogLevel=ERROR: the client names the method it chose
    if (!kex.empty()) args.insert(args.end(), {"-o", "KexAlgorithms=" + kex});
    return args;
  };
  auto chosenIn = [](const std::string& err) {
    const std::string tag = "kex: algorithm: ";
    const std::size_t at = err.find(tag);
    if (at == std::string::npos) return std::string();
    return err.substr(at + tag.size(), err.find_first_of("\r\n", at) - at - tag.size());
  };
  auto ssh = [&](const std::string& kex) {
    std::vector<std::string> args = withKex(sshArgs(port), kex);
    args.insert(args.end(), {"vexil@127.0.0.1", "echo pq"});
    return ssh::testing::RunProgram("/usr/bin/ssh", args, "", 120s);
  };

  // The client's defaults: a sntrup761 hybrid (OpenSSH 9.2 knows no ML-KEM).
  ssh::testing::ProcessOutput byDefault = ssh("");
  EXPECT_EQ(byDefault.exitCode, 0) << byDefault.err;
  EXPECT_EQ(byDefault.out, "pq\n");
  EXPECT_TRUE(chosenIn(byDefault.err).starts_with("sntrup761x25519-sha512")) << byDefault.err;

  ssh::testing::ProcessOutput forced = ssh("sntrup761x25519-sha512@openssh.com");
  EXPECT_EQ(forced.out, "pq\n") << forced.err;
  EXPECT_EQ(chosenIn(forced.err), "sntrup761x25519-sha512@openssh.com");

  std::vector<std::string> args = withKex(sshArgs(port), "");
  args[2] = "-P";  // sftp names the port -P
  ssh::testing::WriteFile(dir_.File("pq-batch"), "put " + dir_.File("known_hosts") + " " + dir_.File("pq-copy") + "\n");
  args.insert(args.begin(), {"-b", dir_.File("pq-batch")});
  args.push_back("vexil@127.0.0.1");
  ssh::testing::ProcessOutput sftp = ssh::testing::RunProgram("/usr/bin/sftp", args, "", 120s);
  EXPECT_EQ(sftp.exitCode, 0) << sftp.err;
  EXPECT_TRUE(chosenIn(sftp.err).starts_with("sntrup761x25519-sha512")) << sftp.err;
  EXPECT_EQ(ssh::testing::ReadFile(dir_.File("pq-copy")), ssh::testing::ReadFile(dir_.File("known_hosts")));

  ssh::testing::ProcessOutput classic = ssh("curve25519-sha256");
  EXPECT_EQ(classic.out, "pq\n") << classic.err;
  EXPECT_EQ(chosenIn(classic.err), "curve25519-sha256");

  // Unknown to this client: it refuses before connecting, and the device serves on.
  ssh::testing::ProcessOutput unknown = ssh("mlkem768x25519-sha256");
  EXPECT_EQ(unknown.exitCode, 255);
  EXPECT_NE(unknown.err.find("mlkem768x25519-sha256"), std::string::npos) << unknown.err;
  EXPECT_EQ(ssh("").out, "pq\n");
}

TEST_F(HelperE2E, ProbeThroughTheRelay) {
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  auto probeInput = [&](const std::string& hostKey) {
    ProbeConfig c{"127.0.0.1:" + std::to_string(port), key_->path, hostKey, "vexil"};
    return *json::Encode(c);
  };
  vexil::testing::ProcessResult ok = vexil::testing::RunProcess(kHelper, {"-probe"}, probeInput(server_->hostKey), 60s);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":true}\n");
  EXPECT_EQ(ok.err, "");

  // A device that refuses the probe, and a wrong host key.
  AccessServer refusing(dir_.File("authorized_keys"), "refuse");
  ASSERT_FALSE(setTarget(refusing.port));
  const std::string wrong = (*ssh::PrivateKey::Generate()).Public().AuthorizedKey();
  for (const std::string& hostKey : {refusing.hostKey, wrong}) {
    vexil::testing::ProcessResult r = vexil::testing::RunProcess(kHelper, {"-probe"}, probeInput(hostKey), 60s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "vexil transport probe failed\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(HelperE2E, LeaseExpiryClosesProxiedConnections) {
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  ssh::testing::ProcessOutput held;
  const std::string running = dir_.File("running");
  std::thread t([&] { held = runSsh(port, "echo started; : > " + running + "; sleep 60; echo finished"); });
  // The command marks that it runs, so the renewal below reaches a session in progress.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(running) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(running)) << controller_->Stderr();
  ASSERT_TRUE(controller_->WriteLine("renew 1"));
  std::optional<json::Value> exit = nextEvent("exit", 60s);
  t.join();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Find("code")->Int().value_or(-1), 0);
  EXPECT_EQ(held.out, "started\n");
  EXPECT_NE(held.exitCode, 0);
}

// The test as the controller of an in-process Run with a short ticket wait: the connection whose
// request is never answered is closed after the wait; the answered one is served throughout.
TEST_F(HelperE2E, UnansweredTicketClosesOnlyItsConnection) {
  int toRun[2], fromRun[2];
  ASSERT_EQ(pipe2(toRun, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromRun, O_CLOEXEC), 0);
  InputFunc in = [fd = toRun[0]](std::span<std::uint8_t> b) -> Result<std::size_t> {
    ssize_t n = ::read(fd, b.data(), b.size());
    if (n < 0) return Error::New("read failed");
    return static_cast<std::size_t>(n);
  };
  OutputFunc out = [fd = fromRun[1]](std::span<const std::uint8_t> b) -> Error {
    return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? Error{} : Error::New("write failed");
  };
  std::atomic<bool> finished{false};
  Error result;
  std::thread runner([&] {
    asio::io_context io;
    RunOptions options;
    options.dialer.ticketWait = 2s;
    asio::co_spawn(io, techhelper::Run(Context::Background(), in, out, options), [&](std::exception_ptr, Error err) {
      result = err;
      finished = true;
    });
    io.run();
  });
  FILE* lines = fdopen(fromRun[0], "r");
  auto readLine = [&]() -> Message {
    char buf[4096];
    Message m;
    if (fgets(buf, sizeof buf, lines)) (void)json::Decode(buf, m);
    return m;
  };
  auto send = [&](const std::string& line) { (void)!::write(toRun[1], (line + "\n").data(), line.size() + 1); };

  send(R"({"version":1,"type":"start","request_id":"s","payload":{"transport":"relay-v1","bridge_url":")" + bridge_.URL() +
       R"(","grant_expires_at":"2099-01-01T00:00:00Z"}})");
  Message ready = readLine();
  ASSERT_EQ(ready.type, "ready");
  Ready r;
  ASSERT_FALSE(json::Decode(ready.payload.Text(), r));
  const auto port = static_cast<std::uint16_t>(std::stoi(r.local_address.substr(r.local_address.rfind(':') + 1)));

  asio::io_context io;
  tcp::socket unanswered(io), answered(io);
  unanswered.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  Message first = readLine();
  answered.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  Message second = readLine();
  ASSERT_EQ(first.type, "relay_ticket_request");
  ASSERT_EQ(second.type, "relay_ticket_request");
  Result<vexil::testing::DevBridgeTickets> t = bridge_.CreateTickets(session_);
  ASSERT_TRUE(t) << t.error().Message();
  send(R"({"version":1,"type":"relay_ticket","request_id":")" + second.request_id + R"(","payload":{"connection_id":")" +
       t->technician.connection_id + R"(","ticket":")" + t->technician.ticket + R"(","expires_at":")" +
       FormatRFC3339Nano(t->technician.expires_at) + "\"}}");

  // The answered connection reaches the SSH server: its identification line arrives.
  std::string banner(64, '\0');
  boost::system::error_code ec;
  std::size_t n = answered.read_some(asio::buffer(banner), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(banner.substr(0, n).starts_with("SSH-2.0-")) << banner.substr(0, n);
  // The unanswered one is closed once the wait is over.
  char c;
  EXPECT_EQ(unanswered.read_some(asio::buffer(&c, 1), ec), 0u);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // The answered one is still open and the helper still serves.
  EXPECT_FALSE(finished.load());
  const std::string hello = "SSH-2.0-Probe\r\n";
  asio::write(answered, asio::buffer(hello), ec);
  EXPECT_FALSE(ec) << ec.message();

  send(R"({"version":1,"type":"disconnect","request_id":"d"})");
  ::close(toRun[1]);
  runner.join();
  EXPECT_FALSE(result) << result.Message();
  fclose(lines);
  ::close(toRun[0]);
  ::close(fromRun[1]);
}

}  // namespace
}  // namespace vexil::techhelper
