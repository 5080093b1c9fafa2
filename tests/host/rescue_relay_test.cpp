// The Rescue control channel against the running development Bridge: readiness, heartbeats,
// relay offers dialed and delivered to the SSH server's listener, revocation in its three forms,
// reconnection after other failures, the dial limit, and the start-up limit.
#include <gtest/gtest.h>

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/build_settings.hpp"
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "capsule/capsule.hpp"
#include "host/rescue_relay.hpp"
#include "lifecycle/cleaner.hpp"
#include "relay/relay.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_co.hpp"

namespace vexil::host {

// The admin view of a session's channel.
struct ChannelView {
  std::string session_id;
  bool connected = false;
  bool resumed = false;
  int connections = 0;
  int resumes = 0;
  int heartbeats = 0;
  std::vector<std::string> heartbeat_ids;
  std::string host_ssh_public_key;
  int offers = 0;
};
struct ChannelList {
  std::vector<ChannelView> channels;
};
struct TicketView {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};
struct OfferAnswer {
  std::string connection_id;
  TicketView host;
  TicketView technician;
};

}  // namespace vexil::host

namespace vexil::json {
using vexil::host::ChannelList;
using vexil::host::ChannelView;
using vexil::host::OfferAnswer;
using vexil::host::TicketView;
template <>
inline constexpr auto kFields<ChannelView> = Fields(
    Field("session_id", &ChannelView::session_id), Field("connected", &ChannelView::connected),
    Field("resumed", &ChannelView::resumed), Field("connections", &ChannelView::connections),
    Field("resumes", &ChannelView::resumes), Field("heartbeats", &ChannelView::heartbeats),
    Field("heartbeat_ids", &ChannelView::heartbeat_ids),
    Field("host_ssh_public_key", &ChannelView::host_ssh_public_key), Field("offers", &ChannelView::offers));
template <>
inline constexpr auto kFields<ChannelList> = Fields(Field("channels", &ChannelList::channels));
template <>
inline constexpr auto kFields<TicketView> =
    Fields(Field("connection_id", &TicketView::connection_id), Field("ticket", &TicketView::ticket),
           Field("expires_at", &TicketView::expires_at));
template <>
inline constexpr auto kFields<OfferAnswer> = Fields(Field("connection_id", &OfferAnswer::connection_id),
                                                    Field("host", &OfferAnswer::host),
                                                    Field("technician", &OfferAnswer::technician));
}  // namespace vexil::json

namespace vexil::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Bound for every wait of a test on something the Bridge or the Host should do.
constexpr auto kWaitBound = 20s;

asio::awaitable<void> sleepMs(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Fast timings for tests; the start-up limit stays generous.
RescueRelayOptions fastOptions() {
  RescueRelayOptions o;
  o.retryDelay = 100ms;
  o.heartbeatInterval = 100ms;
  return o;
}

class RescueRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    Error err = bridge_.Start();
    ASSERT_FALSE(err) << err.Message();
    Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
    ASSERT_TRUE(code) << code.error().Message();
    code_ = *code;
    Result<capsule::IssuerKey> issuer = capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey);
    ASSERT_TRUE(issuer) << issuer.error().Message();
    Result<capsule::Capsule> decoded = capsule::Decode(code_.capsule, *issuer);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    capsule_ = *decoded;
    ASSERT_TRUE(capsule_.Relay);
    Result<ssh::PrivateKey> key = ssh::PrivateKey::Generate();
    ASSERT_TRUE(key);
    hostKey_ = *key;
    listener_ = relay::Listener::New(io_.get_executor());
  }

  void TearDown() override {
    if (listener_) (void)listener_->Close();
  }

  // An admin POST that must succeed.
  void adminPost(std::string_view path, const std::string& body) {
    Result<devbridge::AdminResponse> res = bridge_.Admin("POST", path, body);
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_GE(res->status, 200) << res->body;
    ASSERT_LT(res->status, 300) << res->body;
  }

  void act(std::string_view action, int count = 1) {
    adminPost("/admin/v1/rescue/actions", Sprintf(R"({"session_id":%q,"action":%q,"count":%d})", code_.session_id,
                                                  action, count));
  }

  ChannelView view() {
    Result<devbridge::AdminResponse> res = bridge_.Admin("GET", "/admin/v1/rescue/channels");
    EXPECT_TRUE(res && res->status == 200);
    ChannelList list;
    if (res) {
      EXPECT_FALSE(json::Decode(res->body, list)) << res->body;
    }
    for (const ChannelView& v : list.channels) {
      if (v.session_id == code_.session_id) return v;
    }
    return ChannelView{};
  }

  // Polls the admin view until pred holds; false after kWaitBound.
  template <class Pred>
  asio::awaitable<bool> waitForView(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < limit) {
      if (pred(view())) co_return true;
      co_await sleepMs(20);
    }
    co_return pred(view());
  }

  asio::awaitable<bool> waitFor(const std::function<bool()>& pred) {
    const auto limit = std::chrono::steady_clock::now() + kWaitBound;
    while (!pred() && std::chrono::steady_clock::now() < limit) co_await sleepMs(10);
    co_return pred();
  }

  RequestCloseFunc recordClose() {
    return [this](std::string_view reason) { closeReasons_.emplace_back(reason); };
  }

  // A connection from the SSH server's side: the next connection the listener hands over.
  asio::awaitable<Result<std::shared_ptr<net::Stream>>> accept() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), co_await asio::this_coro::executor, kWaitBound);
    Result<std::shared_ptr<net::Stream>> r = co_await RunWithContext(ctx, listener_->Accept());
    cancel();
    co_return r;
  }

  // The technician side of the relay for a ticket.
  asio::awaitable<Result<std::shared_ptr<relay::Conn>>> dialTechnician(const TicketView& t) {
    Result<std::string> url = relay::EndpointURL(code_.bridge_url, relay::kRoleTechnician);
    if (!url) co_return url.error();
    net::Headers headers = relay::RequestHeaders(relay::kRoleTechnician, "", t.connection_id, t.ticket);
    co_return co_await relay::DialStream(Context::Background(), *url, headers, relay::StreamDialOptions{},
                                         t.connection_id);
  }

  testing::DevBridge bridge_;
  testing::DevBridgeCode code_;
  capsule::Capsule capsule_;
  ssh::PrivateKey hostKey_ = *ssh::PrivateKey::Generate();
  asio::io_context io_;
  std::shared_ptr<relay::Listener> listener_;
  std::vector<std::string> closeReasons_;
};


// Writes text on one side and reads it whole on the other.
asio::awaitable<Error> passText(std::shared_ptr<net::Stream> from, std::shared_ptr<net::Stream> to,
                                std::string text) {
  if (Error err = co_await from->Write(AsBytes(text))) co_return err;
  std::string got;
  std::uint8_t buf[256];
  while (got.size() < text.size()) {
    Result<std::size_t> n = co_await to->ReadSome(std::span<std::uint8_t>(buf, sizeof buf));
    if (!n) co_return n.error();
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (got != text) co_return Error::New("received " + got);
  co_return Error{};
}

TEST_F(RescueRelayTest, ReadyAfterResumeAndHeartbeatsRepeatOneId) {
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    lifecycle::Cleaner cleaner;
    Error err = co_await startRescueRelay(Context::Background(), hostKey_, listener_, cleaner, recordClose(), capsule_,
                                          fastOptions());
    EXPECT_FALSE(err) << err.Message();

    // The resume carried the host key; heartbeats keep coming, all with the same message id.
    EXPECT_TRUE(co_await waitForView([](const ChannelView& v) { return v.heartbeats >= 3; }));
    ChannelView v = view();
    EXPECT_TRUE(v.connected);
    EXPECT_EQ(v.resumes, 1);
    EXPECT_EQ(v.connections, 1);
    EXPECT_EQ(v.host_ssh_public_key, hostKey_.Public().AuthorizedKey());
    EXPECT_FALSE(v.heartbeat_ids.empty());
    for (const std::string& id : v.heartbeat_ids) EXPECT_EQ(id, code_.session_id + "-heartbeat");

    // The clean-up task stops the channel for good.
    Error cleanup = co_await cleaner.Cleanup(Context::Background(), "session_expired");
    EXPECT_FALSE(cleanup) << cleanup.Message();
    EXPECT_TRUE(co_await waitForView([](const ChannelView& v) { return !v.connected; }));
    co_await sleepMs(400);  // several retry delays
    EXPECT_EQ(view().connections, 1);
    EXPECT_TRUE(closeReasons_.empty());
  }());
}

// Offers reach the Host when a technician side waits for its connection id (the technician
// helper's path: tickets from the admin interface, then the technician dial), or when the admin
// asks for an offer at once. Either way the relayed connection arrives at the listener and
// carries bytes both ways. It also outlives its control connection.
TEST_F(RescueRelayTest, OffersAreDialedAndDelivered) {
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    lifecycle::Cleaner cleaner;
    Error err = co_await startRescueRelay(Context::Background(), hostKey_, listener_, cleaner, recordClose(), capsule_,
                                          fastOptions());
    EXPECT_FALSE(err) << err.Message();

    struct Case {
      const char* name;
      const char* path;
    };
    for (const Case& c : {Case{"technician waits", "/admin/v1/relay-tickets"},
                          Case{"admin offer", "/admin/v1/rescue/offers"}}) {
      SCOPED_TRACE(c.name);
      Result<devbridge::AdminResponse> res =
          bridge_.Admin("POST", c.path, Sprintf(R"({"session_id":%q})", code_.session_id));
      EXPECT_TRUE(res && res->status == 201) << (res ? res->body : res.error().Message());
      if (!res) co_return;
      OfferAnswer tickets;
      EXPECT_FALSE(json::Decode(res->body, tickets));

      Result<std::shared_ptr<relay::Conn>> tech = co_await dialTechnician(tickets.technician);
      EXPECT_TRUE(tech) << (tech ? "" : tech.error().Message());
      if (!tech) co_return;
      Result<std::shared_ptr<net::Stream>> served = co_await accept();
      EXPECT_TRUE(served) << (served ? "" : served.error().Message());
      if (!served) co_return;
      EXPECT_TRUE(relay::IsRelayed(served->get()));
      Error there = co_await passText(*tech, *served, "SSH-2.0-technician\r\n");
      EXPECT_FALSE(there) << there.Message();
      Error back = co_await passText(*served, *tech, "SSH-2.0-host\r\n");
      EXPECT_FALSE(back) << back.Message();

      // The control connection ends and comes back; the relayed connection carries on.
      const int before = view().connections;
      act("unknown-message");
      EXPECT_TRUE(co_await waitForView([&](const ChannelView& v) { return v.connections > before && v.resumed; }));
      Error after = co_await passText(*tech, *served, "still here");
      EXPECT_FALSE(after) << after.Message();
      (void)co_await (*tech)->Close();
      (void)co_await (*served)->Close();
    }
    EXPECT_EQ(view().offers, 2);
    (void)co_await cleaner.Cleanup(Context::Background(), "close_committed");
  }());
}

// One connection of the channel ends with the error that fits what the Bridge did.
TEST_F(RescueRelayTest, ConnectionEndsAsTheBridgeDecides) {
  struct Case {
    const char* action;
    Error want;
  };
  for (const Case& c : {Case{"revoke", ErrRescueRelayRevoked}, Case{"close-policy", ErrRescueRelayRevoked},
                        Case{"resumed-other", ErrRescueResumeMismatch},
                        Case{"unknown-message", ErrUnexpectedRescueMessage}}) {
    SCOPED_TRACE(c.action);
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      int resumed = 0;
      Error err = co_await runRescueRelayChannel(
          Context::Background(), hostKey_, listener_, std::nullopt,
          [&] {
            if (++resumed == 1) act(c.action);
          },
          capsule_, fastOptions());
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
      EXPECT_EQ(resumed, 1);
    }());
  }
}

// Revocation ends the channel for good and asks the session to close with "revoked"; other
// failures are followed by a new connection.
TEST_F(RescueRelayTest, RevocationClosesTheSessionOtherFailuresReconnect) {
  struct Case {
    const char* action;  // nullptr: the admin ends the session
    bool revokes;
  };
  for (const Case& c : {Case{"resumed-other", false}, Case{"unknown-message", false}, Case{"revoke", true},
                        Case{"close-policy", true}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.action ? c.action : "end-session");
    if (!c.action) {
      // A fresh session for this case: the one of the fixture stays alive for the others.
      Result<testing::DevBridgeCode> code = bridge_.CreateCode(testing::NewTechnicianKey());
      ASSERT_TRUE(code);
      code_ = *code;
      Result<capsule::IssuerKey> issuer = capsule::ParseIssuerPublicKey(build::kCapsuleIssuerKey);
      ASSERT_TRUE(issuer);
      Result<capsule::Capsule> decoded = capsule::Decode(code_.capsule, *issuer);
      ASSERT_TRUE(decoded);
      capsule_ = *decoded;
    }
    closeReasons_.clear();
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      lifecycle::Cleaner cleaner;
      const int before = view().connections;
      Error err = co_await startRescueRelay(Context::Background(), hostKey_, listener_, cleaner, recordClose(),
                                            capsule_, fastOptions());
      EXPECT_FALSE(err) << err.Message();
      if (c.action) {
        act(c.action);
      } else {
        EXPECT_FALSE(bridge_.EndSession(code_.session_id));
      }
      if (c.revokes) {
        EXPECT_TRUE(co_await waitFor([&] { return !closeReasons_.empty(); }));
        EXPECT_EQ(closeReasons_, std::vector<std::string>{"revoked"});
        EXPECT_TRUE(co_await waitForView([](const ChannelView& v) { return !v.connected; }));
        co_await sleepMs(400);  // several retry delays: no new connection
        EXPECT_EQ(view().connections, before + 1);
      } else {
        EXPECT_TRUE(co_await waitForView([&](const ChannelView& v) { return v.connections == before + 2; }));
        EXPECT_TRUE(closeReasons_.empty());
      }
      Error cleanup = co_await cleaner.Cleanup(Context::Background(), "session_expired");
      EXPECT_FALSE(cleanup) << cleanup.Message();
    }());
  }
}

// The handshake status decides: 401, 403 and 410 revoke, anything else is retried.
TEST_F(RescueRelayTest, HandshakeRefusals) {
  struct Case {
    int status;
    Error want;
  };
  for (const Case& c : {Case{401, ErrRescueRelayRevoked}, Case{403, ErrRescueRelayRevoked},
                        Case{410, ErrRescueRelayRevoked}, Case{503, ErrRescueControlUnavailable},
                        Case{404, ErrRescueControlUnavailable}}) {
    SCOPED_TRACE(c.status);
    adminPost("/admin/v1/rescue/refusals", Sprintf(R"({"status":%d,"count":1})", c.status));
    testing::RunCo(io_, [&]() -> asio::awaitable<void> {
      Error err = co_await runRescueRelayChannel(Context::Background(), hostKey_, listener_, std::nullopt, nullptr,
                                                 capsule_, fastOptions());
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
    }());
  }

  // The Bridge's own refusals: a credential it does not know, a session it has ended.
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    capsule::Capsule wrong = capsule_;
    wrong.Relay->HostCredential = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    Error err = co_await runRescueRelayChannel(Context::Background(), hostKey_, listener_, std::nullopt, nullptr,
                                               wrong, fastOptions());
    EXPECT_TRUE(Is(err, ErrRescueRelayRevoked)) << err.Message();
    EXPECT_FALSE(bridge_.EndSession(code_.session_id));
    err = co_await runRescueRelayChannel(Context::Background(), hostKey_, listener_, std::nullopt, nullptr, capsule_,
                                         fastOptions());
    EXPECT_TRUE(Is(err, ErrRescueRelayRevoked)) << err.Message();
  }());
}

// A 403 at start: no retry; the start fails as revoked and the session is asked to close.
TEST_F(RescueRelayTest, RefusedAtStartIsRevoked) {
  adminPost("/admin/v1/rescue/refusals", R"({"status":403,"count":1})");
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    lifecycle::Cleaner cleaner;
    Error err = co_await startRescueRelay(Context::Background(), hostKey_, listener_, cleaner, recordClose(), capsule_,
                                          fastOptions());
    EXPECT_TRUE(Is(err, ErrRescueRelayRevoked)) << err.Message();
    EXPECT_EQ(closeReasons_, std::vector<std::string>{"revoked"});
    (void)co_await cleaner.Cleanup(Context::Background(), "startup_failed");
    EXPECT_EQ(view().connections, 0);
  }());
}

// A Bridge that never confirms the session: the start gives up after its limit, and the
// clean-up stops the reconnecting channel.
TEST_F(RescueRelayTest, NeverConfirmedIsUnavailable) {
  adminPost("/admin/v1/rescue/confirm", Sprintf(R"({"session_id":%q,"confirm":false})", code_.session_id));
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    lifecycle::Cleaner cleaner;
    RescueRelayOptions options = fastOptions();
    options.readyTimeout = 1s;
    Error err = co_await startRescueRelay(Context::Background(), hostKey_, listener_, cleaner, recordClose(), capsule_,
                                          options);
    EXPECT_TRUE(Is(err, ErrRescueRelayUnavailable)) << err.Message();
    EXPECT_EQ(err.Message(), "Rescue relay is unavailable; try again when Bridge is reachable");
    EXPECT_GE(view().resumes, 1);
    Error cleanup = co_await cleaner.Cleanup(Context::Background(), "startup_failed");
    EXPECT_FALSE(cleanup) << cleanup.Message();
    EXPECT_TRUE(co_await waitForView([](const ChannelView& v) { return !v.connected; }));
    const int connections = view().connections;
    co_await sleepMs(400);
    EXPECT_EQ(view().connections, connections);
    EXPECT_TRUE(closeReasons_.empty());
  }());
}

// The caller's context ending first gives its error.
TEST_F(RescueRelayTest, CallerContextEndsStart) {
  adminPost("/admin/v1/rescue/confirm", Sprintf(R"({"session_id":%q,"confirm":false})", code_.session_id));
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    lifecycle::Cleaner cleaner;
    auto [ctx, cancel] = WithTimeout(Context::Background(), co_await asio::this_coro::executor, 500ms);
    Error err = co_await startRescueRelay(ctx, hostKey_, listener_, cleaner, recordClose(), capsule_, fastOptions());
    cancel();
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
    (void)co_await cleaner.Cleanup(Context::Background(), "startup_failed");
  }());
}

// Seventeen offers while sixteen dials hang: the seventeenth is dropped. The dials end when the
// connection does, before runRescueRelayChannel returns.
TEST_F(RescueRelayTest, SeventeenthOfferIsDroppedWhileSixteenDialsHang) {
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    std::vector<std::string> dialed;
    int running = 0;
    RescueRelayOptions options = fastOptions();
    options.heartbeatInterval = 1h;
    options.dial = [&](Context ctx, std::string url, std::string role, std::string credential,
                       relay::Offer offer) -> asio::awaitable<Result<std::shared_ptr<relay::Conn>>> {
      EXPECT_EQ(url, code_.bridge_url);
      EXPECT_EQ(role, "host");
      EXPECT_EQ(credential, code_.host_credential);
      dialed.push_back(offer.connection_id);
      ++running;
      co_await ctx.Wait();
      --running;
      co_return ctx.Err();
    };
    bool once = false;
    Error err = co_await runRescueRelayChannel(
        Context::Background(), hostKey_, listener_, std::nullopt,
        [&] {
          if (once) return;
          once = true;
          act("bogus-offers", 17);
          act("unknown-message");
        },
        capsule_, options);
    EXPECT_TRUE(Is(err, ErrUnexpectedRescueMessage)) << err.Message();
    EXPECT_EQ(dialed.size(), 16u);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(view().offers, 17);
  }());
}

TEST(RescueChannelURLTest, Origins) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"https://bridge.example", "wss://bridge.example/api/v1/rescue/channel"},
           Case{"https://bridge.example:8443/", "wss://bridge.example:8443/api/v1/rescue/channel"},
           Case{"HTTPS://bridge.example", "wss://bridge.example/api/v1/rescue/channel"},
           Case{"https://bridge.example/prefix/", "wss://bridge.example/api/v1/rescue/channel"},
           Case{"https://[::1]:27443", "wss://[::1]:27443/api/v1/rescue/channel"},
           Case{"https://bridge.example?", "wss://bridge.example/api/v1/rescue/channel"},
           Case{"http://bridge.example", nullptr},
           Case{"wss://bridge.example", nullptr},
           Case{"https://user@bridge.example", nullptr},
           Case{"https://bridge.example?x=1", nullptr},
           Case{"https://bridge.example#top", nullptr},
           Case{"https://", nullptr},
           Case{"bridge.example", nullptr},
           Case{"", nullptr},
       }) {
    SCOPED_TRACE(c.in);
    Result<std::string> url = RescueChannelURL(c.in);
    if (c.want) {
      ASSERT_TRUE(url) << url.error().Message();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url);
      EXPECT_TRUE(Is(url.error(), ErrInvalidRescueOrigin));
    }
  }
}

// Checks that come before any network activity.
TEST(RescueChannelTest, RefusedBeforeDialing) {
  asio::io_context io;
  auto listener = relay::Listener::New(io.get_executor());
  Result<ssh::PrivateKey> key = ssh::PrivateKey::Generate();
  ASSERT_TRUE(key);
  capsule::Capsule legacy;  // no relay bootstrap
  capsule::Capsule badOrigin;
  badOrigin.Relay = capsule::RelayBootstrap{};
  badOrigin.Relay->BridgeURL = "http://127.0.0.1:1";
  badOrigin.Relay->SessionID = "00000000-0000-4000-8000-000000000000";
  badOrigin.Relay->HostCredential = "x";
  struct Case {
    const capsule::Capsule* capsule;
    Error want;
  };
  for (const Case& c : {Case{&legacy, ErrRelayBootstrapRequired}, Case{&badOrigin, ErrInvalidRescueOrigin}}) {
    testing::RunCo(io, [&]() -> asio::awaitable<void> {
      Error err = co_await runRescueRelayChannel(Context::Background(), *key, listener, std::nullopt, nullptr,
                                                 *c.capsule);
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
    }());
  }
}

}  // namespace
}  // namespace vexil::host
