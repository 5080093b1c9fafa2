// The real vexil-devbridge binary over real TLS on loopback: start and stop, its CA, the admin
// command line, redemption semantics, the relay (admission, pairing, forwarding, closes, and its
// delay for benchmarks), and Host releases (serving, faults, update notices, health acknowledgment).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "capsule/capsule.hpp"
#include "devicechannel/message.hpp"
#include "devicechannel/payloads.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "ssh/public_key.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/run_process.hpp"

namespace vexil {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::DevBridge;
using testing::RunCo;
using encoding::Hex;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

capsule::IssuerKey buildIssuer() { return *capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey); }

class DevBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
  }

  // POSTs body to the redemption endpoint.
  Result<net::Response> redeemRaw(const std::string& body) {
    std::optional<Result<net::Response>> out;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient client({.timeout = std::chrono::seconds(20)});
      net::Request req;
      req.method = "POST";
      req.url = bridge_.URL() + "/api/v1/rescue-bootstraps/redeem";
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("User-Agent", "devbridge-test");
      out.emplace(co_await client.Do(Context::Background(), std::move(req)));
    }());
    return std::move(*out);
  }

  std::string redeemBody(const std::string& code) { return R"({"code":")" + code + R"(","platform":"linux-x64"})"; }

  // Opens one relay role with the given headers.
  Result<std::shared_ptr<net::WebSocket>> dialRelay(const std::string& role, const net::Headers& headers) {
    std::optional<Result<std::shared_ptr<net::WebSocket>>> out;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::DialOptions options;
      options.headers = headers;
      out.emplace(co_await net::Dial(Context::Background(), "wss://localhost:" + std::to_string(bridge_.Port()) +
                                                                "/api/v1/relay/" + role,
                                     options));
    }());
    return std::move(*out);
  }

  static net::Headers relayHeaders(const testing::DevBridgeTicket& t, const std::string& credential) {
    net::Headers h;
    if (!credential.empty()) h.Set("Authorization", "Bearer " + credential);
    h.Set("X-Vexil-Relay-Connection", t.connection_id);
    h.Set("X-Vexil-Relay-Ticket", t.ticket);
    return h;
  }

  struct JoinedRelay {
    std::string session_id;
    std::shared_ptr<net::WebSocket> tech, host;
  };
  // A new session whose relay roles are both joined: the technician arrives first and waits, the
  // host joins it. nullopt (with the test failed) when any step fails.
  std::optional<JoinedRelay> joinRelay() {
    Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
    if (!code) return ADD_FAILURE() << code.error().Message(), std::nullopt;
    Result<testing::DevBridgeTickets> t = bridge_.CreateTickets(code->session_id);
    if (!t) return ADD_FAILURE() << t.error().Message(), std::nullopt;
    auto tech = dialRelay("technician", relayHeaders(t->technician, ""));
    if (!tech) return ADD_FAILURE() << tech.error().Message(), std::nullopt;
    auto host = dialRelay("host", relayHeaders(t->host, code->host_credential));
    if (!host) return ADD_FAILURE() << host.error().Message(), std::nullopt;
    return JoinedRelay{code->session_id, *tech, *host};
  }
  DevBridge bridge_;
  asio::io_context io_;
};

TEST_F(DevBridgeTest, ServesTheBuildsBridgeURLAndKeepsItsCAAcrossRestarts) {
  EXPECT_EQ(bridge_.URL(), build::kBridgeURL);
  EXPECT_EQ(bridge_.CAFile(), (std::filesystem::path(bridge_.StateDir()) / "ca.pem").string());
  const std::string ca = readFile(bridge_.CAFile());
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  // The CA's key stays private to its owner.
  auto perms = std::filesystem::status(bridge_.StateDir() + "/ca-key.pem").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  EXPECT_EQ(bridge_.Stop(), 0) << "a SIGTERM ends the Bridge cleanly; stderr: " << bridge_.Stderr();
  ASSERT_FALSE(bridge_.Start());
  EXPECT_EQ(readFile(bridge_.CAFile()), ca);
  Result<devbridge::AdminResponse> health = bridge_.Admin("GET", "/admin/v1/health");
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->status, 200);
}

TEST_F(DevBridgeTest, CommandLineAdminCreatesCodesAndEndsSessions) {
  const std::string keyFile = bridge_.StateDir() + "/tech.pub";
  const std::string key = testing::NewTechnicianKey();
  std::ofstream(keyFile) << key << "\n";
  const std::string port = std::to_string(bridge_.AdminPort());

  auto r = vexil::testing::RunProcess(VEXIL_DEVBRIDGE_PATH,
                                      {"admin", "--admin-port", port, "create-code", "--tech-key", keyFile});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  json::Value answer;
  ASSERT_FALSE(json::Decode(r.out, answer)) << r.out;
  const std::string code = *answer.Find("code")->String();
  const std::string session = *answer.Find("session_id")->String();
  EXPECT_EQ(code.size(), 22u);

  Result<capsule::Capsule> c = capsule::Decode(*answer.Find("capsule")->String(), buildIssuer());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->SSHPublicKey->AuthorizedKey() + " test", key);
  EXPECT_EQ(c->Relay->SessionID, session);
  EXPECT_EQ(c->Relay->BridgeURL, bridge_.URL());
  EXPECT_EQ(c->SessionCode, *answer.Find("session_code")->String());

  // The same key given as text, with an expiry in the past.
  r = vexil::testing::RunProcess(VEXIL_DEVBRIDGE_PATH, {"admin", "--admin-port", port, "create-code", "--tech-key",
                                                        key, "--expires-in", "-60"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = vexil::testing::RunProcess(VEXIL_DEVBRIDGE_PATH, {"admin", "--admin-port", port, "fault", "--endpoint", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("HTTP 400"), std::string::npos) << r.err;

  r = vexil::testing::RunProcess(VEXIL_DEVBRIDGE_PATH,
                                 {"admin", "--admin-port", port, "end-session", "--session", session});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Result<net::Response> res = redeemRaw(redeemBody(code));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status_code, 410);
}

TEST_F(DevBridgeTest, RedemptionReturnsTheSameCapsuleWhileTheSessionLives) {
  Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
  ASSERT_TRUE(code) << code.error().Message();

  for (int i = 0; i < 2; ++i) {
    Result<net::Response> res = redeemRaw(redeemBody(code->code));
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_EQ(res->status_code, 200) << res->body;
    json::Value v;
    ASSERT_FALSE(json::Decode(res->body, v));
    EXPECT_EQ(*v.Find("capsule")->String(), code->capsule);
  }

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  std::string lower = LowerASCII(code->code);
  const std::vector<Case> cases = {
      {"unknown code", redeemBody("AAAAAAAAAAAAAAAAAAAAAA"), 410},
      {"code in another letter case", redeemBody(lower), lower == code->code ? 200 : 410},
      {"not JSON", "code=" + code->code, 400},
      {"no platform", R"({"code":")" + code->code + R"("})", 400},
  };
  for (const auto& c : cases) {
    Result<net::Response> res = redeemRaw(c.body);
    ASSERT_TRUE(res) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->status_code, c.status) << c.name << ": " << res->body;
  }

  ASSERT_FALSE(bridge_.EndSession(code->session_id));
  Result<net::Response> res = redeemRaw(redeemBody(code->code));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_code, 410);

  Result<devbridge::AdminResponse> log = bridge_.Admin("GET", "/admin/v1/redemptions");
  ASSERT_TRUE(log);
  EXPECT_NE(log->body.find(R"("user_agent":"devbridge-test")"), std::string::npos) << log->body;
}

TEST_F(DevBridgeTest, RelayJoinsBothRolesAndPassesTheCloseOn) {
  std::optional<JoinedRelay> relay = joinRelay();
  ASSERT_TRUE(relay);
  auto* tech = &relay->tech;
  auto* host = &relay->host;

  RunCo(io_, [&]() -> asio::awaitable<void> {
    const Context ctx = Context::Background();
    // The host speaks first (as an SSH server does), then the technician answers.
    const std::string hello = "SSH-2.0-test\r\n";
    Error err = co_await (*host)->Write(ctx, net::MessageType::Binary, AsBytes(hello));
    EXPECT_FALSE(err) << err.Message();
    Result<net::Message> m = co_await (*tech)->Read(ctx);
    EXPECT_TRUE(m && m->data == hello && m->type == net::MessageType::Binary);
    const std::string big(300000, 'q');
    err = co_await (*tech)->Write(ctx, net::MessageType::Binary, AsBytes(big));
    EXPECT_FALSE(err) << err.Message();
    m = co_await (*host)->Read(ctx);
    EXPECT_TRUE(m && m->data == big);

    err = co_await (*tech)->Close(4000, "technician done");
    EXPECT_FALSE(err) << err.Message();
    m = co_await (*host)->Read(ctx);
    EXPECT_FALSE(m);
    if (!m) {
      EXPECT_TRUE(Is(m.error(), net::ErrPeerClosed)) << m.error().Message();
    }
    auto status = (*host)->PeerClose();
    EXPECT_TRUE(status);
    if (status) {
      EXPECT_EQ(status->code, 4000);
      EXPECT_EQ(status->reason, "technician done");
    }
  }());
}

// With --relay-delay-ms every message reaches the other side no sooner than that after it was
// sent, both ways, in order and whole; messages sent right before a close all arrive before it.
TEST_F(DevBridgeTest, RelayDelayPassesMessagesOnLateInOrderAndBeforeTheClose) {
  bridge_.Stop();
  constexpr int kDelayMs = 150;
  ASSERT_FALSE(bridge_.Start({.relay_delay_ms = kDelayMs}));
  std::optional<JoinedRelay> relay = joinRelay();
  ASSERT_TRUE(relay);
  auto* tech = &relay->tech;
  auto* host = &relay->host;

  using Clock = std::chrono::steady_clock;
  const auto delay = std::chrono::milliseconds(kDelayMs);
  RunCo(io_, [&]() -> asio::awaitable<void> {
    const Context ctx = Context::Background();
    // Host to technician.
    const std::string hello = "SSH-2.0-test\r\n";
    Clock::time_point sent = Clock::now();
    Error err = co_await (*host)->Write(ctx, net::MessageType::Binary, AsBytes(hello));
    EXPECT_FALSE(err) << err.Message();
    Result<net::Message> m = co_await (*tech)->Read(ctx);
    EXPECT_TRUE(m && m->data == hello);
    EXPECT_GE(Clock::now() - sent, delay);

    // Technician to host: numbered messages of many sizes back to back, then a close, while the
    // host reads.
    std::vector<std::string> messages;
    for (int i = 0; i < 40; ++i) messages.push_back(std::to_string(i) + ":" + std::string(i * 1621 % 65536, 'a' + i % 26));
    sent = Clock::now();
    auto send = [&]() -> asio::awaitable<void> {
      for (const std::string& message : messages) {
        Error e = co_await (*tech)->Write(ctx, net::MessageType::Binary, AsBytes(message));
        EXPECT_FALSE(e) << e.Message();
      }
      Error e = co_await (*tech)->Close(4000, "technician done");
      EXPECT_FALSE(e) << e.Message();
    };
    auto receive = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        Result<net::Message> got = co_await (*host)->Read(ctx);
        if (!got) {
          ADD_FAILURE() << "message " << i << ": " << got.error().Message();
          co_return;
        }
        if (i == 0) {
          EXPECT_GE(Clock::now() - sent, delay);
        }
        EXPECT_TRUE(got->data == messages[i]) << "message " << i << " out of order or changed";
      }
      Result<net::Message> end = co_await (*host)->Read(ctx);
      EXPECT_FALSE(end);
      auto status = (*host)->PeerClose();
      EXPECT_TRUE(status && status->code == 4000);
    };
    co_await (send() && receive());
  }());
}

TEST_F(DevBridgeTest, RelayRefusesBadAdmissions) {
  Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
  ASSERT_TRUE(code);

  auto statusOf = [](const Result<std::shared_ptr<net::WebSocket>>& r) {
    return r ? 101 : net::HandshakeStatus(r.error()).value_or(0);
  };

  struct Case {
    const char* name;
    std::string role;
    bool technician_ticket;
    std::string credential;
    bool drop_ticket;
    int status;
  };
  const std::vector<Case> cases = {
      {"host without credential", "host", false, "", false, 401},
      {"host with another session's credential", "host", false, std::string(43, 'x'), false, 401},
      {"technician ticket on the host role", "host", true, code->host_credential, false, 403},
      {"no ticket header", "technician", true, "", true, 400},
  };
  for (const auto& c : cases) {
    Result<testing::DevBridgeTickets> t = bridge_.CreateTickets(code->session_id);
    ASSERT_TRUE(t) << c.name << ": " << t.error().Message();
    net::Headers h = relayHeaders(c.technician_ticket ? t->technician : t->host, c.credential);
    if (c.drop_ticket) h.Del("X-Vexil-Relay-Ticket");
    EXPECT_EQ(statusOf(dialRelay(c.role, h)), c.status) << c.name;
  }

  // A ticket admits one connection.
  Result<testing::DevBridgeTickets> t = bridge_.CreateTickets(code->session_id);
  ASSERT_TRUE(t);
  auto first = dialRelay("technician", relayHeaders(t->technician, ""));
  ASSERT_TRUE(first);
  EXPECT_EQ(statusOf(dialRelay("technician", relayHeaders(t->technician, ""))), 403);

  // An expired ticket, and injected answers.
  Result<testing::DevBridgeTickets> expired = bridge_.CreateTickets(code->session_id, true);
  ASSERT_TRUE(expired);
  EXPECT_EQ(statusOf(dialRelay("technician", relayHeaders(expired->technician, ""))), 403);
  ASSERT_FALSE(bridge_.InjectFault({.endpoint = "relay", .status = 302}));
  t = bridge_.CreateTickets(code->session_id);
  ASSERT_TRUE(t);
  EXPECT_EQ(statusOf(dialRelay("host", relayHeaders(t->host, code->host_credential))), 302);
  // The fault took the place of one answer only, and it did not spend the ticket.
  EXPECT_EQ(statusOf(dialRelay("host", relayHeaders(t->host, code->host_credential))), 101);

  // Once the session has ended its tickets no longer admit.
  t = bridge_.CreateTickets(code->session_id);
  ASSERT_TRUE(t);
  ASSERT_FALSE(bridge_.EndSession(code->session_id));
  EXPECT_EQ(statusOf(dialRelay("technician", relayHeaders(t->technician, ""))), 410);
}

TEST_F(DevBridgeTest, EndingTheSessionDropsItsRelayConnections) {
  Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
  ASSERT_TRUE(code);
  Result<testing::DevBridgeTickets> t = bridge_.CreateTickets(code->session_id);
  ASSERT_TRUE(t);
  auto tech = dialRelay("technician", relayHeaders(t->technician, ""));
  auto host = dialRelay("host", relayHeaders(t->host, code->host_credential));
  ASSERT_TRUE(tech && host);

  ASSERT_FALSE(bridge_.EndSession(code->session_id));
  RunCo(io_, [&]() -> asio::awaitable<void> {
    for (auto* ws : {&*tech, &*host}) {
      Result<net::Message> m = co_await (*ws)->Read(Context::Background());
      EXPECT_FALSE(m);
      // Dropped, not closed with a status.
      EXPECT_FALSE((*ws)->PeerClose());
    }
  }());
}


// ---- Host releases ----------------------------------------------------------------------

// A release directory in the form the release tool writes, with made-up contents.
struct ReleaseDir {
  std::string dir, id, package, manifest, signature;
};

class DevBridgeReleaseTest : public DevBridgeTest {
 protected:
  // scheme "ecdsa-p256-sha256" (linux-x64, with manifest and signature) or "authenticode" (win-x64).
  ReleaseDir writeRelease(const std::string& scheme, const std::string& version = "9.8.7") {
    ReleaseDir r;
    r.id = "r-" + Hex(RandomBytes(6));
    r.dir = bridge_.StateDir() + "/source-" + r.id;
    std::filesystem::create_directories(r.dir);
    const Bytes package = RandomBytes(300000);
    r.package.assign(package.begin(), package.end());
    const bool manifest = scheme == "ecdsa-p256-sha256";
    json::Value d = json::Value::Object{};
    d["release_id"] = r.id;
    d["version"] = version;
    d["platform"] = std::string(manifest ? "linux-x64" : "win-x64");
    d["sha256"] = Hex(Sha256(r.package));
    d["publisher"] = "CN=Vexil Test Publisher";
    d["signature_scheme"] = scheme;
    d["signature_key_id"] = std::string(manifest ? "key-1" : "");
    std::ofstream(r.dir + "/release.json") << *json::Encode(d);
    std::ofstream(r.dir + "/vexil-host", std::ios::binary) << r.package;
    if (manifest) {
      r.manifest = R"({"release_id":")" + r.id + R"("})";
      r.signature = "MEUCIQ-signature";
      std::ofstream(r.dir + "/release-manifest.json", std::ios::binary) << r.manifest;
      std::ofstream(r.dir + "/release-manifest.sig", std::ios::binary) << r.signature;
    }
    return r;
  }

  testing::ProcessResult admin(std::vector<std::string> args) {
    args.insert(args.begin(), {"admin", "--admin-port", std::to_string(bridge_.AdminPort())});
    return testing::RunProcess(VEXIL_DEVBRIDGE_PATH, args);
  }

  // Publishes through the command line; the release as the Bridge answers it.
  json::Value publish(const ReleaseDir& r) {
    testing::ProcessResult p = admin({"publish-release", "--dir", r.dir});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    json::Value v;
    EXPECT_FALSE(json::Decode(p.out, v)) << p.out;
    return v;
  }

  Result<net::Response> get(const std::string& path) {
    std::optional<Result<net::Response>> out;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient client({.timeout = std::chrono::seconds(20)});
      net::Request req{.method = "GET", .url = bridge_.URL() + path, .max_body = 1 << 20};
      out.emplace(co_await client.Do(Context::Background(), std::move(req)));
    }());
    return std::move(*out);
  }

  // The status and body of a GET (status 0 when the request failed).
  std::pair<int, std::string> fetch(const std::string& path) {
    Result<net::Response> r = get(path);
    EXPECT_TRUE(r) << path << ": " << r.error().Message();
    if (!r) return {0, ""};
    return {r->status_code, r->body};
  }

  // The statuses the Bridge recorded for requests of path, oldest first; corrupted answers as -200.
  std::vector<int> requestsOf(const std::string& path) {
    Result<devbridge::AdminResponse> r = bridge_.Admin("GET", "/admin/v1/events");
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<int> out;
    json::Value v;
    if (!r) return out;
    if (json::Decode(r->body, v) || !v.Find("release_requests")) return ADD_FAILURE() << r->body, out;
    for (const json::Value& e : *v.Find("release_requests")->GetArray()) {
      if (*e.Find("path")->String() != path) continue;
      const int status = static_cast<int>(*e.Find("status")->Int());
      out.push_back(*e.Find("corrupted")->Bool() ? -status : status);
    }
    return out;
  }

  // An enrolled device with its channel open (no resume needed to receive).
  struct OpenDevice {
    std::string device_id;
    std::shared_ptr<net::WebSocket> ws;
  };
  std::optional<OpenDevice> openDevice() {
    Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge_, "t-release");
    if (!code) return ADD_FAILURE() << code.error().Message(), std::nullopt;
    std::optional<Result<net::Response>> consumed;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::HttpClient http({.timeout = std::chrono::seconds(20)});
      net::Request req{.method = "POST", .url = bridge_.URL() + "/api/v1/device-enrollments/consume"};
      req.body = R"({"enrollment_code":")" + code->code +
                 R"(","platform":"linux-x64","transport_capabilities":["relay-v1"],"host_version":"1.2.3"})";
      req.headers.Set("Content-Type", "application/json");
      consumed.emplace(co_await http.Do(Context::Background(), std::move(req)));
    }());
    if (!*consumed || (*consumed)->status_code != 201) return ADD_FAILURE() << "consume failed", std::nullopt;
    json::Value answer;
    if (json::Decode((*consumed)->body, answer)) return ADD_FAILURE() << (*consumed)->body, std::nullopt;
    OpenDevice d{*answer.Find("device_id")->String(), nullptr};
    net::Headers headers;
    headers.Set("Authorization", "Bearer " + *answer.Find("device_credential")->String());
    auto ws = dialPath("/api/v1/device-channel", headers);
    if (!ws) return ADD_FAILURE() << ws.error().Message(), std::nullopt;
    d.ws = *ws;
    return d;
  }

  Result<std::shared_ptr<net::WebSocket>> dialPath(const std::string& path, const net::Headers& headers) {
    std::optional<Result<std::shared_ptr<net::WebSocket>>> out;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      net::DialOptions options;
      options.headers = headers;
      out.emplace(co_await net::Dial(Context::Background(), "wss://localhost:" + std::to_string(bridge_.Port()) + path,
                                     options));
    }());
    return std::move(*out);
  }

  // The next message the device receives (bounded), decoded.
  Result<devicechannel::Message> receive(OpenDevice& d) {
    std::optional<Result<net::Message>> m;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), io_.get_executor(), std::chrono::seconds(20));
      m.emplace(co_await d.ws->Read(ctx));
      cancel();
    }());
    if (!*m) return m->error();
    devicechannel::Message out;
    if (Error e = json::Decode((*m)->data, out)) return e;
    return out;
  }

  Error sendHealth(OpenDevice& d, const std::string& version) {
    Result<devicechannel::Message> m = devicechannel::New(
        devicechannel::kHostHealth, Hex(RandomBytes(16)), devicechannel::Health{d.device_id, version, "r-" + version, "healthy", {}},
        Time::Now());
    if (!m) return m.error();
    Result<std::string> text = json::Encode(*m);
    if (!text) return text.error();
    Error err;
    RunCo(io_, [&]() -> asio::awaitable<void> {
      err = co_await d.ws->Write(Context::Background(), net::MessageType::Text, AsBytes(*text));
    }());
    return err;
  }
};

TEST_F(DevBridgeReleaseTest, PublishedReleasesAreServedWithTheirExactBytes) {
  const ReleaseDir linux = writeRelease("ecdsa-p256-sha256");
  const ReleaseDir windows = writeRelease("authenticode");
  json::Value answer = publish(linux);
  const std::string base = "/releases/" + linux.id + "/";
  EXPECT_EQ(*answer.Find("package_url")->String(), bridge_.URL() + base + "vexil-host");
  EXPECT_EQ(*answer.Find("manifest_url")->String(), bridge_.URL() + base + "release-manifest.json");
  EXPECT_EQ(*answer.Find("signature_url")->String(), bridge_.URL() + base + "release-manifest.sig");
  publish(windows);

  // A published release is a copy: what happens to its source later changes nothing.
  std::ofstream(linux.dir + "/release-manifest.json", std::ios::trunc) << "changed";

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {base + "vexil-host", 200, linux.package},
      {base + "release-manifest.json", 200, linux.manifest},
      {base + "release-manifest.sig", 200, linux.signature},
      {"/releases/" + windows.id + "/vexil-host", 200, windows.package},
      {"/releases/" + windows.id + "/release-manifest.json", 404, ""},  // authenticode: no manifest
      {base + "release.json", 404, ""},
      {base + "vexil-host/x", 404, ""},
      {base, 404, ""},
      {"/releases/" + linux.id, 404, ""},
      {"/releases/r-unknown/vexil-host", 404, ""},
      {"/releases/", 404, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      auto [status, body] = fetch(c.path);
      EXPECT_EQ(status, c.status);
      if (c.status == 200) {
        EXPECT_TRUE(body == c.body) << "size " << body.size() << " want " << c.body.size();
      }
      const std::vector<int> seen = requestsOf(c.path);
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(round + 1));
      if (!seen.empty()) {
        EXPECT_EQ(seen.back(), c.status);
      }
    }
    // Published releases are served again after a restart.
    if (round == 0) {
      ASSERT_EQ(bridge_.Stop(), 0) << bridge_.Stderr();
      ASSERT_FALSE(bridge_.Start());
      // The event log is the new process's: count from zero again.
      for (const Case& c : cases) ASSERT_TRUE(requestsOf(c.path).empty());
      for (const Case& c : cases) fetch(c.path);
    }
  }

  // The same files again are accepted; other files under a published id, or a package that is not
  // the one release.json names, are refused.
  std::ofstream(linux.dir + "/release-manifest.json", std::ios::trunc) << linux.manifest;
  EXPECT_EQ(admin({"publish-release", "--dir", linux.dir}).exitCode, 0);
  const ReleaseDir other = writeRelease("ecdsa-p256-sha256");
  std::filesystem::copy_file(other.dir + "/vexil-host", linux.dir + "/vexil-host",
                             std::filesystem::copy_options::overwrite_existing);
  testing::ProcessResult refused = admin({"publish-release", "--dir", linux.dir});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("HTTP 409"), std::string::npos) << refused.err;
  std::filesystem::copy_file(linux.dir + "/release.json", other.dir + "/release.json",
                             std::filesystem::copy_options::overwrite_existing);  // names another digest
  refused = admin({"publish-release", "--dir", other.dir});
  EXPECT_NE(refused.err.find("vexil-host has SHA-256 "), std::string::npos) << refused.err;
  EXPECT_TRUE(fetch(base + "vexil-host").second == linux.package);
}

TEST_F(DevBridgeReleaseTest, FaultsCorruptAByteOrAnswerAStatusForTheNextRequests) {
  const ReleaseDir r = writeRelease("ecdsa-p256-sha256");
  publish(r);
  const std::string path = "/releases/" + r.id + "/vexil-host";
  const std::string manifest = "/releases/" + r.id + "/release-manifest.json";

  // Two 503s, then one corrupted copy, then the file as it is; the manifest is not touched.
  testing::ProcessResult p = admin({"release-fault", "--release", r.id, "--file", "vexil-host", "--mode", "status",
                                    "--status", "503", "--count", "2"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  p = admin({"release-fault", "--release", r.id, "--file", "vexil-host", "--mode", "corrupt"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  EXPECT_EQ(fetch(manifest).second, r.manifest);
  EXPECT_EQ(fetch(path).first, 503);
  EXPECT_EQ(fetch(path).first, 503);
  auto [status, corrupted] = fetch(path);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(corrupted.size(), r.package.size());
  int differing = 0;
  for (std::size_t i = 0; i < corrupted.size(); ++i) differing += corrupted[i] != r.package[i];
  EXPECT_EQ(differing, 1);
  EXPECT_TRUE(fetch(path).second == r.package);
  EXPECT_EQ(requestsOf(path), (std::vector<int>{503, 503, -200, 200}));

  // Count 0: every request until the faults are cleared.
  ASSERT_EQ(admin({"release-fault", "--release", r.id, "--file", "release-manifest.sig", "--mode", "status",
                   "--status", "404", "--count", "0"})
                .exitCode,
            0);
  const std::string sig = "/releases/" + r.id + "/release-manifest.sig";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(sig).first, 404);
  ASSERT_EQ(admin({"clear-release-faults"}).exitCode, 0);
  EXPECT_EQ(fetch(sig).second, r.signature);

  // Faults name a published release and one of its files, and an error status.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--release", "r-unknown", "--file", "vexil-host", "--mode", "corrupt"},
           {"--release", r.id, "--file", "release.json", "--mode", "corrupt"},
           {"--release", r.id, "--file", "vexil-host", "--mode", "status", "--status", "200"},
           {"--release", r.id, "--file", "vexil-host", "--mode", "flip"}}) {
    std::vector<std::string> args{"release-fault"};
    args.insert(args.end(), bad.begin(), bad.end());
    p = admin(args);
    EXPECT_EQ(p.exitCode, 1) << bad[1] << " " << bad[3];
    EXPECT_NE(p.err.find("HTTP 400"), std::string::npos) << p.err;
  }
  EXPECT_TRUE(fetch(path).second == r.package);
}

TEST_F(DevBridgeReleaseTest, UpdateNoticesFromAReleaseAndHealthAcknowledgedForOneVersion) {
  const ReleaseDir linux = writeRelease("ecdsa-p256-sha256");
  const ReleaseDir windows = writeRelease("authenticode");
  publish(linux);
  publish(windows);
  std::optional<OpenDevice> device = openDevice();
  ASSERT_TRUE(device);
  const std::string origin = bridge_.URL() + "/releases/";

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    devicechannel::UpdateNotice want;
  };
  devicechannel::UpdateNotice linuxNotice{"linux-x64",
                                          "ecdsa-p256-sha256",
                                          "key-1",
                                          origin + linux.id + "/release-manifest.json",
                                          origin + linux.id + "/release-manifest.sig",
                                          linux.id,
                                          "9.8.7",
                                          origin + linux.id + "/vexil-host",
                                          Hex(Sha256(linux.package)),
                                          "CN=Vexil Test Publisher"};
  devicechannel::UpdateNotice overridden = linuxNotice;
  overridden.PackageURL = "http://localhost/p";
  overridden.ManifestURL = "";
  devicechannel::UpdateNotice windowsNotice{"win-x64", "authenticode", "", "", "", windows.id, "9.8.7",
                                            origin + windows.id + "/vexil-host", Hex(Sha256(windows.package)),
                                            "CN=Vexil Test Publisher"};
  const std::vector<Case> cases = {
      {"linux", {"--release", linux.id}, linuxNotice},
      {"overridden", {"--release", linux.id, "--package-url", "http://localhost/p", "--manifest-url", ""}, overridden},
      {"windows", {"--release", windows.id}, windowsNotice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"device-update", "--device", device->device_id};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testing::ProcessResult p = admin(args);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    Result<devicechannel::Message> m = receive(*device);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, devicechannel::kHostUpdateNotice);
    const std::string want = *json::Encode(c.want);
    EXPECT_EQ(m->payload.Text(), want);
    json::Value answered;
    ASSERT_FALSE(json::Decode(p.out, answered)) << p.out;
    json::Value wantValue;  // compared as values: the answer's members come in another order
    ASSERT_FALSE(json::Decode(want, wantValue));
    EXPECT_EQ(*json::Encode(*answered.Find("payload")), *json::Encode(wantValue));
  }
  // The raw form still sends any payload as given.
  testing::ProcessResult p =
      admin({"device-update", "--device", device->device_id, "--payload", R"({"release_id":7})"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  Result<devicechannel::Message> raw = receive(*device);
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->payload.Text(), R"({"release_id":7})");
  p = admin({"device-update", "--device", device->device_id, "--release", "r-unknown"});
  EXPECT_NE(p.err.find("HTTP 404"), std::string::npos) << p.err;

  // Health is acknowledged for every version by default, for one version when one is named: the
  // health of 1.0.0 goes unanswered, so the first answer is the one for 9.8.7.
  p = admin({"device-settings", "--device", device->device_id, "--health-ack-version", "9.8.7"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  ASSERT_FALSE(sendHealth(*device, "1.0.0"));
  ASSERT_FALSE(sendHealth(*device, "9.8.7"));
  Result<devicechannel::Message> ack = receive(*device);
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->type, devicechannel::kHostHealthAck);
  EXPECT_EQ(ack->payload.Text(), R"({"release_id":"r-9.8.7","version":"9.8.7"})");
  p = admin({"device-settings", "--device", device->device_id, "--health-ack-version", ""});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  ASSERT_FALSE(sendHealth(*device, "1.0.0"));
  ack = receive(*device);
  ASSERT_TRUE(ack) << ack.error().Message();
  EXPECT_EQ(ack->payload.Text(), R"({"release_id":"r-1.0.0","version":"1.0.0"})");
}

}  // namespace
}  // namespace vexil
