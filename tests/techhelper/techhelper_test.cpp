// The helper's parts in process: the message reader, the loopback rule, the relay dialer's ticket
// exchange, the local proxy over real loopback TCP, and the lease deadline.
#include <gtest/gtest.h>

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.hpp"
#include "relay/relay.hpp"
#include "support/devbridge_co.hpp"
#include "techhelper/dialer.hpp"
#include "techhelper/input.hpp"
#include "techhelper/loopback.hpp"
#include "techhelper/message.hpp"
#include "techhelper/proxy.hpp"

namespace vexil::techhelper {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// ASSERT_* return from the function; inside a coroutine the test body must co_return instead.
#define CO_ASSERT_TRUE(c)                              \
  do {                                                 \
    if (!(c)) {                                        \
      ADD_FAILURE() << "expected true: " #c;          \
      co_return;                                       \
    }                                                  \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTok);
}

// ---- input pump ------------------------------------------------------------------------

// The pump's reader thread may stay blocked in a read after the pump and the event loop are gone
// (the helper's standard input is a pipe its controller still holds; the helper's loop stops with
// a read still waiting). When that read returns, the thread must end without touching anything
// the loop owned: run under AddressSanitizer, a pump whose shared state owns the wake-up timer
// reports a use after free here.
TEST(InputPump, AReaderThreadThatOutlivesTheLoopTouchesNothingOfIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto threadEnded = std::make_shared<std::promise<void>>();
  std::future<void> ended = threadEnded->get_future();
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [released, threadEnded]() -> asio::awaitable<void> {
          // Named first: g++ 12 destroys a temporary built inside a co_await expression twice.
          auto ex = co_await asio::this_coro::executor;
          InputPump pump(ex,
                         [released, threadEnded](std::span<std::uint8_t>) -> Result<std::size_t> {
                           // Destroyed when the thread exits, after everything its function held.
                           struct AtThreadExit {
                             std::shared_ptr<std::promise<void>> done;
                             ~AtThreadExit() { done->set_value(); }
                           };
                           thread_local AtThreadExit atExit{threadEnded};
                           released.wait();
                           return std::size_t{0};
                         });
          (void)co_await pump.Read();
        },
        asio::detached);
    io.poll();  // until the read waits for the thread
  }
  release.set_value();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// ---- messages ---------------------------------------------------------------------------

TEST(MessageReader, SplitsValuesAcrossPiecesAndWhiteSpace) {
  MessageReader r;
  const std::string input =
      " {\"version\":1,\"type\":\"start\",\"request_id\":\"a\",\"payload\":{\"x\":\"}{\\\"\"}}\n\t"
      "{\"VERSION\":1,\"Type\":\"disconnect\",\"request_id\":\"b\",\"extra\":[1,{}]}{\"version\":1,\"type\":\"c\","
      "\"request_id\":\"c\"}";
  std::vector<Message> got;
  for (char c : input) {  // one byte at a time: every split point
    r.Feed(std::string(1, c));
    Result<std::optional<Message>> m = r.Next();
    ASSERT_TRUE(m) << m.error().Message();
    if (*m) got.push_back(**m);
  }
  r.FeedEOF();
  Result<std::optional<Message>> end = r.Next();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, "start");
  EXPECT_EQ(got[0].payload.Text(), "{\"x\":\"}{\\\"\"}");
  EXPECT_EQ(got[1].type, "disconnect");  // member names match in any letter case
  EXPECT_EQ(got[1].version, 1);
  EXPECT_EQ(got[2].request_id, "c");
}

TEST(MessageReader, Failures) {
  struct Case {
    std::string input;
    bool eof;
    std::string want;
  } cases[] = {
      {"{\"version\":1", true, "unexpected EOF"},
      {"", true, "EOF"},
      {"xyz", false, "invalid character 'x' looking for beginning of value"},
      {"{\"version\":\"one\"}", false, ""},  // a type error of the decoder
      {std::string(kMaxMessageSize + 10, ' ') + "{\"type\":\"" + std::string(kMaxMessageSize, 'a'), false,
       "transport-helper message too large"},
  };
  for (const Case& c : cases) {
    MessageReader r;
    r.Feed(c.input);
    if (c.eof) r.FeedEOF();
    Result<std::optional<Message>> m = r.Next();
    ASSERT_FALSE(m) << c.input.substr(0, 40);
    if (!c.want.empty()) {
      EXPECT_EQ(m.error().Message(), c.want);
    }
    // A failed reader stays failed (the end of the input is no failure).
    if (c.want == "EOF") continue;
    r.Feed("{}");
    EXPECT_FALSE(r.Next()) << c.input.substr(0, 40);
  }
}

TEST(Message, DecodeChecksEnvelopeThenPayload) {
  Message m{1, "relay_ticket", "id", *json::RawValue::Parse(R"({"connection_id":"c","ticket":"t","expires_at":"2030-01-02T03:04:05Z"})")};
  Result<RelayTicket> t = Decode<RelayTicket>(m);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->connection_id, "c");

  for (Message bad : {Message{2, "x", "id", {}}, Message{1, "x", "", {}}}) {
    Result<Start> s = Decode<Start>(bad);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrInvalidEnvelope));
    EXPECT_EQ(s.error().Message(), "invalid transport-helper envelope");
  }
  Message wrong{1, "renew_grant", "id", *json::RawValue::Parse(R"({"grant_expires_at":"soon"})")};
  Result<Renew> r = Decode<Renew>(wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("decode renew_grant: ")) << r.error().Message();
}

TEST(Message, EncodeLineEscapesAndOmitsEmptyPayload) {
  Result<std::string> line = EncodeLine(Message{1, "a<b>&", "r", {}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"version\":1,\"type\":\"a\\u003cb\\u003e\\u0026\",\"request_id\":\"r\"}\n");
  Result<std::string> ready = EncodeLine(kTypeReady, "s", Ready{"127.0.0.1:5", "vexil-relay"});
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready,
            "{\"version\":1,\"type\":\"ready\",\"request_id\":\"s\",\"payload\":{\"local_address\":\"127.0.0.1:5\","
            "\"device_address\":\"vexil-relay\"}}\n");
}

// ---- loopback rule ----------------------------------------------------------------------

TEST(RequireLoopback, Table) {
  struct Case {
    std::string address;
    std::string want;  // "" accepted
  } cases[] = {
      {"127.0.0.1:0", ""},
      {"127.8.9.10:22", ""},
      {"localhost:0", ""},
      {"LocalHost:4000", ""},
      {"[::1]:0", ""},
      {"[::ffff:127.0.0.1]:0", ""},
      {"0.0.0.0:0", "transport-helper local_address must be loopback"},
      {"[::]:0", "transport-helper local_address must be loopback"},
      {"10.0.0.1:22", "transport-helper local_address must be loopback"},
      {":0", "transport-helper local_address must be loopback"},
      {"example.com:22", "transport-helper local_address must be loopback"},
      {"[::1%lo]:0", "transport-helper local_address must be loopback"},
      {"127.0.0.1", "transport-helper local_address must include host and port"},
      {"::1", "transport-helper local_address must include host and port"},
      {"", "transport-helper local_address must include host and port"},
  };
  for (const Case& c : cases) {
    Error err = requireLoopback(c.address);
    EXPECT_EQ(err.Message(), c.want) << c.address;
  }
}

// ---- relay dialer -----------------------------------------------------------------------

TEST(RelayEndpoint, Table) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://bridge.example", "wss://bridge.example/api/v1/relay/technician"},
      {"HTTPS://bridge.example:8443/prefix//", "wss://bridge.example:8443/prefix/api/v1/relay/technician"},
      {"https://bridge.example?x=1", ""},
      {"https://bridge.example#f", ""},
      {"https://user@bridge.example", ""},
      {"http://bridge.example", ""},
      {"https://", ""},
      {"bridge.example", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> url = relayEndpoint(c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(url) << c.url;
      EXPECT_EQ(url.error().Message(), "relay requires an HTTPS Bridge origin");
    } else {
      ASSERT_TRUE(url) << c.url;
      EXPECT_EQ(*url, c.want);
    }
  }
}

struct Emitted {
  std::string type;
  std::string id;
  std::string payload;
};

class DialerTest : public ::testing::Test {
 protected:
  // An endpoint where nothing listens: dials that get a valid ticket fail to connect.
  std::shared_ptr<RelayDialer> newDialer(std::chrono::milliseconds wait) {
    DialerOptions o;
    o.ticketWait = wait;
    return std::make_shared<RelayDialer>(io_.get_executor(), "wss://127.0.0.1:1/api/v1/relay/technician",
                                         [this](int v, std::string_view type, std::string_view id,
                                                const json::RawValue& payload) -> Error {
                                           EXPECT_EQ(v, 1);
                                           emitted_.push_back({std::string(type), std::string(id), payload.Text()});
                                           return {};
                                         },
                                         o);
  }
  asio::io_context io_;
  std::vector<Emitted> emitted_;
};

TEST_F(DialerTest, TicketExchange) {
  auto dialer = newDialer(std::chrono::seconds(20));
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<Error> results(ex, 8);
    auto dial = [&]() -> asio::awaitable<void> {
      Result<std::shared_ptr<net::Stream>> c = co_await dialer->Dial(Context::Background(), "tcp", "vexil-relay");
      results.TrySend(c ? Error{} : c.error());
    };
    asio::co_spawn(ex, dial(), asio::detached);
    asio::co_spawn(ex, dial(), asio::detached);
    co_await sleepFor(std::chrono::milliseconds(50));
    EXPECT_EQ(dialer->Pending(), 2u);
    EXPECT_EQ(emitted_.size(), 2u);
    for (const Emitted& e : emitted_) {
      EXPECT_EQ(e.type, "relay_ticket_request");
      EXPECT_EQ(e.payload, "{}");
      EXPECT_EQ(e.id.size(), 32u);
      EXPECT_EQ(e.id.find_first_not_of("0123456789abcdef"), std::string::npos) << e.id;
    }
    EXPECT_NE(emitted_[0].id, emitted_[1].id);

    // An expired ticket; then a second answer for the same id, dropped.
    dialer->deliver(emitted_[0].id, RelayTicket{"c", "t", Time::Now().Add(-std::chrono::seconds(1))});
    dialer->deliver(emitted_[0].id, RelayTicket{"c", "t", Time::Now().Add(std::chrono::seconds(60))});
    dialer->deliver("unknown", RelayTicket{"c", "t", Time::Now().Add(std::chrono::seconds(60))});
    std::optional<Error> first = co_await results.Receive();
    CO_ASSERT_TRUE(first && *first);
    EXPECT_EQ(first->Message(), "relay admission unavailable");
    // A valid ticket, but the relay cannot be reached.
    dialer->deliver(emitted_[1].id, RelayTicket{"c", "t", Time::Now().Add(std::chrono::seconds(60))});
    std::optional<Error> second = co_await results.Receive();
    CO_ASSERT_TRUE(second && *second);
    EXPECT_EQ(second->Message(), "relay connection failed");
    EXPECT_EQ(dialer->Pending(), 0u);
    // Empty fields are refused like an expired ticket.
  }());
}

TEST_F(DialerTest, UnansweredWaitEndsAndLimitRefusesAtOnce) {
  auto dialer = newDialer(std::chrono::milliseconds(1500));
  testing::RunCo(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<Error> results(ex, 32);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto dial = [&](Context c) -> asio::awaitable<void> {
      Result<std::shared_ptr<net::Stream>> r = co_await dialer->Dial(c, "tcp", "vexil-relay");
      results.TrySend(r ? Error{} : r.error());
    };
    for (std::size_t i = 0; i < kMaxPendingTickets; ++i) asio::co_spawn(ex, dial(i == 0 ? ctx : Context()), asio::detached);
    co_await sleepFor(std::chrono::milliseconds(50));
    CO_ASSERT_EQ(dialer->Pending(), kMaxPendingTickets);
    CO_ASSERT_EQ(emitted_.size(), kMaxPendingTickets);

    // The 17th fails at once and asks for nothing.
    Result<std::shared_ptr<net::Stream>> extra = co_await dialer->Dial(Context::Background(), "tcp", "x");
    CO_ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().Message(), "relay connection limit reached");
    EXPECT_EQ(emitted_.size(), kMaxPendingTickets);

    // Cancelling one dial's context ends that wait with its error.
    cancel();
    std::optional<Error> cancelled = co_await results.Receive();
    CO_ASSERT_TRUE(cancelled && *cancelled);
    EXPECT_EQ(cancelled->Message(), "context canceled");

    // The others run out of time.
    for (std::size_t i = 1; i < kMaxPendingTickets; ++i) {
      std::optional<Error> err = co_await results.Receive();
      CO_ASSERT_TRUE(err && *err);
      EXPECT_EQ(err->Message(), "context deadline exceeded");
    }
    EXPECT_EQ(dialer->Pending(), 0u);
    // A late answer finds nothing.
    dialer->deliver(emitted_[3].id, RelayTicket{"c", "t", Time::Now().Add(std::chrono::seconds(60))});
    EXPECT_EQ(dialer->Pending(), 0u);
  }());
}

// ---- proxy ------------------------------------------------------------------------------

// Dials by connecting to a loopback echo-less peer: each dial takes the next queued outcome.
// A "peer" is a TCP connection whose far end the test holds.
class FakeDialer final : public Dialer {
 public:
  explicit FakeDialer(asio::any_io_executor ex) : ex_(ex), acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), peers_(ex, 16) {}

  asio::awaitable<Result<std::shared_ptr<net::Stream>>> Dial(Context ctx, std::string network, std::string address) override {
    ++dials;
    EXPECT_EQ(network, "tcp");
    EXPECT_EQ(address, "vexil-relay");
    if (fail > 0) {
      --fail;
      co_return Error::New("dial refused");
    }
    Result<std::shared_ptr<net::TcpStream>> c =
        co_await net::DialTcp(ctx, "127.0.0.1", acceptor_.local_endpoint().port());
    if (!c) co_return c.error();
    auto [ec, far] = co_await acceptor_.async_accept(kTok);
    if (ec) co_return Error::New(ec.message());
    peers_.TrySend(net::TcpStream::New(std::move(far)));
    co_return std::shared_ptr<net::Stream>(*c);
  }

  int fail = 0;
  int dials = 0;
  asio::any_io_executor ex_;
  tcp::acceptor acceptor_;
  Channel<std::shared_ptr<net::TcpStream>> peers_;
};

asio::awaitable<Result<std::string>> readSome(std::shared_ptr<net::Stream> s) {
  std::uint8_t buf[256];
  Result<std::size_t> n = co_await s->ReadSome(buf);
  if (!n) co_return n.error();
  co_return std::string(reinterpret_cast<char*>(buf), *n);
}

asio::awaitable<Error> writeText(std::shared_ptr<net::Stream> s, std::string text) {
  co_return co_await s->Write(AsBytes(text));
}

TEST(Proxy, JoinsConnectionsAndClosesOnEveryEnd) {
  asio::io_context io;
  testing::RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto dialer = std::make_shared<FakeDialer>(ex);
    Result<tcp::acceptor> l = listenLoopback(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    Result<std::shared_ptr<Proxy>> p = Proxy::New(std::move(*l), dialer, "vexil-relay");
    CO_ASSERT_TRUE(p);
    std::shared_ptr<Proxy> proxy = *p;
    const std::string addr = proxy->Address();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    auto [ctx, cancel] = WithCancel(Context::Background());
    Channel<Error> served(ex, 1);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { served.TrySend(co_await proxy->Serve(ctx)); }, asio::detached);

    // A failed dial closes only that local connection.
    dialer->fail = 1;
    Result<std::shared_ptr<net::TcpStream>> refused = co_await net::DialTcp(Context(), "127.0.0.1", port);
    CO_ASSERT_TRUE(refused);
    Result<std::string> gone = co_await readSome(*refused);
    EXPECT_FALSE(gone);

    // Bytes pass both ways.
    Result<std::shared_ptr<net::TcpStream>> a = co_await net::DialTcp(Context(), "127.0.0.1", port);
    CO_ASSERT_TRUE(a);
    std::optional<std::shared_ptr<net::TcpStream>> farA = co_await dialer->peers_.Receive();
    CO_ASSERT_TRUE(farA);
    EXPECT_FALSE(co_await writeText(*a, "to device"));
    Result<std::string> up = co_await readSome(*farA);
    EXPECT_TRUE(up && *up == "to device");
    EXPECT_FALSE(co_await writeText(*farA, "to technician"));
    Result<std::string> down = co_await readSome(*a);
    EXPECT_TRUE(down && *down == "to technician");

    // The relay side ending ends the local connection.
    (void)co_await (*farA)->Close();
    Result<std::string> ended = co_await readSome(*a);
    CO_ASSERT_FALSE(ended);
    EXPECT_TRUE(Is(ended.error(), net::ErrEOF)) << ended.error().Message();

    // The local side closing closes the relayed connection.
    Result<std::shared_ptr<net::TcpStream>> b = co_await net::DialTcp(Context(), "127.0.0.1", port);
    CO_ASSERT_TRUE(b);
    std::optional<std::shared_ptr<net::TcpStream>> farB = co_await dialer->peers_.Receive();
    CO_ASSERT_TRUE(farB);
    (void)co_await (*b)->Close();
    EXPECT_FALSE(co_await readSome(*farB));

    // Cancelling the serving context closes the listener and every open connection.
    Result<std::shared_ptr<net::TcpStream>> c = co_await net::DialTcp(Context(), "127.0.0.1", port);
    CO_ASSERT_TRUE(c);
    std::optional<std::shared_ptr<net::TcpStream>> farC = co_await dialer->peers_.Receive();
    CO_ASSERT_TRUE(farC);
    cancel();
    std::optional<Error> result = co_await served.Receive();
    CO_ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << result->Message();
    EXPECT_FALSE(co_await readSome(*c));
    EXPECT_FALSE(co_await readSome(*farC));
    EXPECT_EQ(proxy->Connections(), 0u);
    Result<std::shared_ptr<net::TcpStream>> late = co_await net::DialTcp(Context(), "127.0.0.1", port);
    EXPECT_FALSE(late);
    EXPECT_EQ(dialer->dials, 4);
    EXPECT_FALSE(co_await proxy->Close());
  }());
}

TEST(Proxy, NeedsListenerDialerAndAddress) {
  asio::io_context io;
  Result<tcp::acceptor> l = listenLoopback(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(l);
  Result<std::shared_ptr<Proxy>> p = Proxy::New(std::move(*l), nullptr, "vexil-relay");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "listener, transport dialer, and device address are required");
  Result<tcp::acceptor> refused = listenLoopback(io.get_executor(), "0.0.0.0:0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "transport-helper local_address must be loopback");
}

// ---- lease deadline ---------------------------------------------------------------------

TEST(LeaseDeadline, RenewMovesTheDeadlineBothWays) {
  asio::io_context io;
  testing::RunCo(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LeaseDeadline lease(ex);
    Error past = lease.Renew(Time::Now().Add(-std::chrono::seconds(1)));
    EXPECT_EQ(past.Message(), "grant expiry must be in the future");
    EXPECT_FALSE(lease.Renew(Time::Now().Add(std::chrono::milliseconds(300))));
    // A later expiry replaces the first; a refused renewal leaves it in force.
    EXPECT_FALSE(lease.Renew(Time::Now().Add(std::chrono::hours(1))));
    EXPECT_TRUE(lease.Renew(Time::Now()));
    co_await sleepFor(std::chrono::milliseconds(600));
    EXPECT_FALSE(lease.Expired());
    // An earlier expiry ends it sooner.
    EXPECT_FALSE(lease.Renew(Time::Now().Add(std::chrono::milliseconds(100))));
    auto r = co_await (lease.Wait() || sleepFor(std::chrono::seconds(30)));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_TRUE(lease.Expired());
    // Expired stays expired.
    EXPECT_FALSE(lease.Renew(Time::Now().Add(std::chrono::hours(1))));
    EXPECT_TRUE(lease.Expired());
    co_await lease.Wait();

    LeaseDeadline stopped(ex);
    EXPECT_FALSE(stopped.Renew(Time::Now().Add(std::chrono::milliseconds(50))));
    stopped.Stop();
    co_await sleepFor(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.Expired());
  }());
}

}  // namespace
}  // namespace vexil::techhelper
