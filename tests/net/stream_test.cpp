#include "net/stream.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/dev_cert.hpp"
#include "base/encoding.hpp"
#include "test_server.hpp"

namespace vexil::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::RunCoroutine;

TEST(TcpStreamTest, CarriesBytesAndReportsEndAndClose) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::string got;
  Error end_err, after_close_err, write_after_close;
  ASSERT_TRUE(RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto dialed = co_await DialTcp(Context::Background(), "127.0.0.1", port);
    if (!dialed) {
      end_err = dialed.error();
      co_return;
    }
    auto [ec, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    std::shared_ptr<TcpStream> server = TcpStream::New(std::move(accepted));
    std::shared_ptr<TcpStream> client = *dialed;
    EXPECT_EQ(client->RemoteAddress(), "127.0.0.1:" + std::to_string(port));

    Error w = co_await client->Write(AsBytes("hello, stream"));
    EXPECT_FALSE(w) << w.Message();
    Error c = co_await client->Close();
    EXPECT_FALSE(c);
    std::vector<std::uint8_t> buffer(4);
    for (;;) {
      Result<std::size_t> n = co_await server->ReadSome(buffer);
      if (!n) {
        end_err = n.error();
        break;
      }
      got.append(AsText(std::span(buffer).first(*n)));
    }
    server->Abort();
    Result<std::size_t> after = co_await server->ReadSome(buffer);
    after_close_err = after.ok() ? Errorf("read after abort") : after.error();
    write_after_close = co_await client->Write(AsBytes("x"));
  }));
  EXPECT_EQ(got, "hello, stream");
  EXPECT_TRUE(SameError(end_err, ErrEOF)) << end_err.Message();
  EXPECT_TRUE(SameError(after_close_err, ErrClosed)) << after_close_err.Message();
  EXPECT_TRUE(SameError(write_after_close, ErrClosed)) << write_after_close.Message();
}

TEST(TcpStreamTest, DialEndsWithTheContext) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err;
  ASSERT_TRUE(RunCoroutine(io, [&]() -> asio::awaitable<void> {
    auto dialed = co_await DialTcp(ctx, "127.0.0.1", 9);
    err = dialed.ok() ? Errorf("connected") : dialed.error();
  }));
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
}

TEST(DevCertTest, LoadOrCreateKeepsTheSameCertificatesWithPrivateKeys) {
  const auto dir = std::filesystem::temp_directory_path() / ("vexil-devcert-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Result<DevCertificates> first = LoadOrCreateDevCertificates(dir);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  for (const char* key : {"ca-key.pem", "server-key.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  Result<DevCertificates> second = LoadOrCreateDevCertificates(dir);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->ca.cert_pem, first->ca.cert_pem);
  EXPECT_EQ(second->server.key_pem, first->server.key_pem);
  EXPECT_TRUE(NewServerTlsContext(second->server).ok());
  // A key that does not belong to the certificate is refused.
  EXPECT_FALSE(NewServerTlsContext(second->server.cert_pem, second->ca.key_pem).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vexil::net
