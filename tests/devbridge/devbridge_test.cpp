// The real vexil-devbridge binary over real TLS on loopback: start and stop, its CA, the admin
// command line, redemption semantics, and the relay (admission, pairing, forwarding, closes, and
// its delay for benchmarks).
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
#include "base/json.hpp"
#include "base/text.hpp"
#include "capsule/capsule.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "ssh/public_key.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"
#include "support/run_process.hpp"

namespace vexil {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::DevBridge;
using testing::RunCo;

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

}  // namespace
}  // namespace vexil
