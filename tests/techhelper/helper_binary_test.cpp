// The real vexil-transport-helper: protocol edge cases, exit codes and standard-error lines, the
// lease deadline, and the limit of waiting ticket requests. No Bridge is needed: ticket requests
// are left unanswered or answered with tickets the relay never sees.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "helper_process.hpp"
#include "support/run_process.hpp"
#include "techhelper/message.hpp"

namespace vexil::techhelper {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kHelper = VEXIL_HELPER_PATH;
const std::string kFuture = "2099-01-01T00:00:00Z";

std::string startLine(const std::string& payload, int version = 1, const std::string& id = "req-1") {
  return "{\"version\":" + std::to_string(version) + ",\"type\":\"start\",\"request_id\":\"" + id +
         "\",\"payload\":" + payload + "}";
}

std::string relayStart(const std::string& local, const std::string& expiry = kFuture,
                       const std::string& bridge = "https://localhost:1") {
  std::string p = "{\"transport\":\"relay-v1\",\"bridge_url\":\"" + bridge + "\",\"grant_expires_at\":\"" + expiry + "\"";
  if (!local.empty()) p += ",\"local_address\":\"" + local + "\"";
  return startLine(p + "}");
}

TEST(HelperBinary, ProtocolEdgeCases) {
  const std::string legacy =
      "vexil-transport-helper: legacy Tailscale transport is retired in this build; use the migration-capable "
      "release to complete verified relay migration before upgrading\n";
  struct Case {
    std::string name;
    std::string input;
    int code;
    std::string err;    // exact standard error
    std::string ready;  // regular expression for the ready line's local address; "" no output
  } cases[] = {
      {"first message not start", R"({"version":1,"type":"renew_grant","request_id":"r","payload":{}})", 1,
       "vexil-transport-helper: first transport-helper message must be start\n", ""},
      {"version 2", startLine(R"({"transport":"relay-v1"})", 2), 1,
       "vexil-transport-helper: invalid transport-helper envelope\n", ""},
      {"empty request id", startLine(R"({"transport":"relay-v1"})", 1, ""), 1,
       "vexil-transport-helper: invalid transport-helper envelope\n", ""},
      {"payload not an object", startLine("[1]"), 1, "", ""},
      {"missing transport", startLine("{}"), 1, legacy, ""},
      {"legacy transport", startLine(R"({"transport":"tailscale-v1"})"), 1, legacy, ""},
      {"unknown transport", startLine(R"({"transport":"wireguard-v1"})"), 1,
       "vexil-transport-helper: unsupported transport\n", ""},
      {"legacy credential", startLine(R"({"transport":"relay-v1","tailnet_auth_key":"tskey"})"), 1,
       "vexil-transport-helper: relay start must not contain a legacy transport credential\n", ""},
      {"bridge url with query", relayStart("", kFuture, "https://localhost:1/?x=1"), 1,
       "vexil-transport-helper: relay requires an HTTPS Bridge origin\n", ""},
      {"unspecified address", relayStart("0.0.0.0:0"), 1,
       "vexil-transport-helper: transport-helper local_address must be loopback\n", ""},
      {"no port", relayStart("127.0.0.1"), 1,
       "vexil-transport-helper: transport-helper local_address must include host and port\n", ""},
      {"expiry in the past", relayStart("", "2001-01-01T00:00:00Z"), 1,
       "vexil-transport-helper: grant expiry must be in the future\n", ""},
      {"default address, end of input", relayStart(""), 0, "", R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"localhost", relayStart("localhost:0"), 0, "", R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"ipv6 loopback", relayStart("[::1]:0"), 0, "", R"(\[::1\]:[1-9][0-9]*)"},
      {"disconnect", relayStart("") + R"({"version":1,"type":"disconnect","request_id":"d"})", 0, "",
       R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"unknown type", relayStart("") + R"({"version":1,"type":"reboot","request_id":"x"})", 1,
       "vexil-transport-helper: unsupported relay control\n", R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"bad envelope after start", relayStart("") + R"({"version":3,"type":"disconnect","request_id":"x"})", 1,
       "vexil-transport-helper: invalid helper envelope\n", R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"bad ticket", relayStart("") + R"({"version":1,"type":"relay_ticket","request_id":"x","payload":{"expires_at":5}})",
       1, "vexil-transport-helper: invalid relay ticket response\n", R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"renew into the past",
       relayStart("") + R"({"version":1,"type":"renew_grant","request_id":"x","payload":{"grant_expires_at":"2001-01-01T00:00:00Z"}})",
       1, "vexil-transport-helper: grant expiry must be in the future\n", R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"unfinished value", relayStart("") + R"({"version":1,"type")", 1, "vexil-transport-helper: unexpected EOF\n",
       R"(127\.0\.0\.1:[1-9][0-9]*)"},
      {"empty input", "", 1, "vexil-transport-helper: EOF\n", ""},
      {"not JSON", "hello\n", 1, "vexil-transport-helper: invalid character 'h' looking for beginning of value\n", ""},
  };
  for (const Case& c : cases) {
    testing::ProcessResult r = testing::RunProcess(kHelper, {}, c.input, 30s);
    EXPECT_EQ(r.exitCode, c.code) << c.name << ": " << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else if (c.code != 0) {
      EXPECT_TRUE(r.err.starts_with("vexil-transport-helper: decode start: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
    if (c.ready.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
      continue;
    }
    // Exactly one ready line: the start's request id, the bound address, the device name.
    const std::regex want("\\{\"version\":1,\"type\":\"ready\",\"request_id\":\"req-1\",\"payload\":\\{\"local_address\":\"" +
                          c.ready + "\",\"device_address\":\"vexil-relay\"\\}\\}\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << c.name << ": " << r.out;
  }
}

TEST(HelperBinary, ProbeFailureIsOneFixedLine) {
  testing::ProcessResult r = testing::RunProcess(kHelper, {"-probe"}, "{\"loopback_address\":\"10.1.2.3:22\"}", 30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "vexil transport probe failed\n");
  EXPECT_EQ(r.out, "");
  // Any other arguments run the helper protocol.
  testing::ProcessResult other = testing::RunProcess(kHelper, {"-probe", "x"}, "", 30s);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, "vexil-transport-helper: EOF\n");
}

// The port of a ready line.
std::uint16_t readyPort(const std::string& line) {
  Message m;
  Ready ready;
  if (json::Decode(line, m) || m.type != "ready" || json::Decode(m.payload.Text(), ready)) return 0;
  return static_cast<std::uint16_t>(std::stoi(ready.local_address.substr(ready.local_address.rfind(':') + 1)));
}

// True when the peer closed the connection (read ends) within the bound.
bool closedByPeer(tcp::socket& s, std::chrono::milliseconds bound = 20s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char b;
  return ::recv(s.native_handle(), &b, 1, 0) <= 0;
}

TEST(HelperBinary, LeaseExpiryEndsWithSuccessAndClosesConnections) {
  test::ChildProcess helper(kHelper, {});
  ASSERT_TRUE(helper.Started());
  const std::string expiry = FormatRFC3339Nano(Time::Now().Add(3s));
  ASSERT_TRUE(helper.WriteLine(relayStart("", expiry)));
  std::optional<std::string> ready = helper.ReadLine();
  ASSERT_TRUE(ready);
  const std::uint16_t port = readyPort(*ready);
  ASSERT_NE(port, 0);

  // Renewed before it expires: the original deadline passes without effect.
  const std::string later = FormatRFC3339Nano(Time::Now().Add(1h));
  ASSERT_TRUE(helper.WriteLine(R"({"version":1,"type":"renew_grant","request_id":"n1","payload":{"grant_expires_at":")" +
                               later + "\"}}"));
  asio::io_context io;
  tcp::socket local(io);
  local.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::optional<std::string> request = helper.ReadLine();  // its ticket request, left waiting
  ASSERT_TRUE(request);
  EXPECT_NE(request->find("\"type\":\"relay_ticket_request\""), std::string::npos) << *request;
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(helper.Running());

  // Renewed to an earlier time: the helper stops then, closing the open connection.
  const std::string sooner = FormatRFC3339Nano(Time::Now().Add(1s));
  ASSERT_TRUE(helper.WriteLine(R"({"version":1,"type":"renew_grant","request_id":"n2","payload":{"grant_expires_at":")" +
                               sooner + "\"}}"));
  EXPECT_TRUE(closedByPeer(local));
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(helper.Stderr(), "");
}

TEST(HelperBinary, SeventeenthWaitingConnectionIsClosedAtOnce) {
  test::ChildProcess helper(kHelper, {});
  ASSERT_TRUE(helper.Started());
  ASSERT_TRUE(helper.WriteLine(relayStart("")));
  std::optional<std::string> ready = helper.ReadLine();
  ASSERT_TRUE(ready);
  const std::uint16_t port = readyPort(*ready);
  ASSERT_NE(port, 0);

  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> conns;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    conns.push_back(std::make_unique<tcp::socket>(io));
    conns.back()->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    std::optional<std::string> line = helper.ReadLine();
    ASSERT_TRUE(line);
    Message m;
    ASSERT_FALSE(json::Decode(*line, m));
    EXPECT_EQ(m.type, "relay_ticket_request");
    EXPECT_EQ(m.payload.Text(), "{}");
    ids.push_back(m.request_id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());

  tcp::socket extra(io);
  extra.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  EXPECT_TRUE(closedByPeer(extra));
  // No request was written for it, and the others still wait.
  EXPECT_FALSE(helper.ReadLine(500ms));
  pollfd p{conns.front()->native_handle(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);

  // An answer the relay refuses closes just that connection; the helper keeps going.
  const std::string ticket = R"({"version":1,"type":"relay_ticket","request_id":")" + ids.front() +
                             R"(","payload":{"connection_id":"c","ticket":"t","expires_at":"2001-01-01T00:00:00Z"}})";
  ASSERT_TRUE(helper.WriteLine(ticket));
  ASSERT_TRUE(helper.WriteLine(R"({"version":1,"type":"disconnect","request_id":"bye"})"));
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(helper.Stderr(), "");
  for (auto& c : conns) EXPECT_TRUE(closedByPeer(*c));
}

}  // namespace
}  // namespace vexil::techhelper
