// The relay end to end: the Host role through relay::Dial and the technician role through the
// relay package's shared stream dial, joined by the development Bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "relay/relay.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"

namespace vexil::relay {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kTotal = 1 << 20;

Offer toOffer(const testing::DevBridgeTicket& t) { return Offer{t.connection_id, t.ticket, t.expires_at}; }

// Writes data in pieces of varying small sizes.
asio::awaitable<Error> writeInPieces(std::shared_ptr<net::Stream> s, const Bytes& data) {
  std::size_t off = 0, piece = 1;
  while (off < data.size()) {
    const std::size_t n = std::min(piece, data.size() - off);
    std::span<const std::uint8_t> chunk(data.data() + off, n);
    if (Error err = co_await s->Write(chunk)) co_return err;
    off += n;
    piece = piece % 1500 + 97;
  }
  co_return Error{};
}

asio::awaitable<Result<Bytes>> readAll(std::shared_ptr<net::Stream> s, std::size_t total) {
  Bytes out;
  std::uint8_t buf[8192];
  while (out.size() < total) {
    Result<std::size_t> n = co_await s->ReadSome(std::span<std::uint8_t>(buf, sizeof buf));
    if (!n) co_return n.error();
    out.insert(out.end(), buf, buf + *n);
  }
  co_return out;
}

class RelayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
    ASSERT_TRUE(code) << code.error().Message();
    code_ = *code;
  }

  Result<std::shared_ptr<Conn>> dialHost(const Offer& offer) {
    std::optional<Result<std::shared_ptr<Conn>>> out;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      out.emplace(co_await Dial(Context::Background(), bridge_.URL(), std::string(kRoleHost), code_.host_credential,
                                offer));
    }());
    return std::move(*out);
  }

  Result<std::shared_ptr<Conn>> dialTechnician(const testing::DevBridgeTicket& t) {
    std::optional<Result<std::shared_ptr<Conn>>> out;
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      Result<std::string> url = EndpointURL(bridge_.URL(), kRoleTechnician);
      if (!url) {
        out.emplace(url.error());
        co_return;
      }
      net::Headers headers = RequestHeaders(kRoleTechnician, "", t.connection_id, t.ticket);
      StreamDialOptions options;
      out.emplace(co_await DialStream(Context::Background(), *url, headers, options, t.connection_id));
    }());
    return std::move(*out);
  }

  testing::DevBridge bridge_;
  testing::DevBridgeCode code_;
  asio::io_context io_;
};

TEST_F(RelayE2ETest, MebibyteInSmallWritesArrivesIntactBothWays) {
  Result<testing::DevBridgeTickets> t = bridge_.CreateTickets(code_.session_id);
  ASSERT_TRUE(t) << t.error().Message();
  Result<std::shared_ptr<Conn>> host = dialHost(toOffer(t->host));
  ASSERT_TRUE(host) << host.error().Message();
  Result<std::shared_ptr<Conn>> tech = dialTechnician(t->technician);
  ASSERT_TRUE(tech) << tech.error().Message();
  EXPECT_TRUE(IsRelayed(host->get()));

  const Bytes up = RandomBytes(kTotal), down = RandomBytes(kTotal);
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    std::shared_ptr<net::Stream> h = *host, c = *tech;
    auto [sent, received] = co_await (writeInPieces(h, up) && readAll(c, kTotal));
    EXPECT_FALSE(sent) << sent.Message();
    EXPECT_TRUE(received && *received == up);
    auto [sent2, received2] = co_await (writeInPieces(c, down) && readAll(h, kTotal));
    EXPECT_FALSE(sent2) << sent2.Message();
    EXPECT_TRUE(received2 && *received2 == down);

    // Closing one side ends the other's stream.
    Error closed = co_await h->Close();
    EXPECT_FALSE(closed) << closed.Message();
    std::uint8_t b[16];
    Result<std::size_t> end = co_await c->ReadSome(std::span<std::uint8_t>(b, sizeof b));
    EXPECT_FALSE(end);
    if (!end) {
      EXPECT_TRUE(Is(end.error(), net::ErrEOF)) << end.error().Message();
    }
  }());
}

TEST_F(RelayE2ETest, AdmissionFailures) {
  // A redirect answer to the handshake.
  Error err = bridge_.InjectFault({.endpoint = "relay", .status = 307});
  ASSERT_FALSE(err) << err.Message();
  Result<testing::DevBridgeTickets> t = bridge_.CreateTickets(code_.session_id);
  ASSERT_TRUE(t);
  Result<std::shared_ptr<Conn>> c = dialHost(toOffer(t->host));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "relay connection could not be admitted");

  // A ticket admits one connection.
  c = dialHost(toOffer(t->host));
  ASSERT_TRUE(c) << c.error().Message();
  Result<std::shared_ptr<Conn>> again = dialHost(toOffer(t->host));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotAdmitted)) << again.error().Message();

  // Tickets the Host refuses before dialling: expired, or valid for longer than 65 seconds.
  Result<testing::DevBridgeTickets> expired = bridge_.CreateTickets(code_.session_id, true);
  Result<testing::DevBridgeTickets> longer = bridge_.CreateTickets(code_.session_id, false, 600);
  ASSERT_TRUE(expired && longer);
  for (const auto* pair : {&*expired, &*longer}) {
    Result<std::shared_ptr<Conn>> r = dialHost(toOffer(pair->host));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "relay admission is missing or expired");
  }
}

}  // namespace
}  // namespace vexil::relay
