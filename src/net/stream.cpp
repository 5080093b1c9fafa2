#include "net/stream.hpp"

#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/internal.hpp"

namespace vexil::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
}

namespace detail {

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  std::string text = ec.message();
  if (ec.category() == boost::system::system_category() || ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category() || ec.category() == asio::error::get_misc_category()) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace detail

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)), executor_(socket_.get_executor()) {
  boost::system::error_code ec;
  tcp::endpoint ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = detail::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::shared_ptr<TcpStream> TcpStream::New(tcp::socket socket) {
  return std::shared_ptr<TcpStream>(new TcpStream(std::move(socket)));
}

asio::any_io_executor TcpStream::GetExecutor() const { return executor_; }

std::string TcpStream::RemoteAddress() const { return remote_; }

asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  if (closed_) co_return ErrClosed;
  if (buffer.empty()) co_return std::size_t{0};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTok);
  if (n > 0) co_return n;
  if (closed_) co_return ErrClosed;
  if (ec == asio::error::eof) co_return ErrEOF;
  co_return Errorf("read tcp %s: %s", remote_, detail::ErrorText(ec));
}

asio::awaitable<Error> TcpStream::Write(std::span<const std::uint8_t> data) {
  auto self = shared_from_this();
  if (closed_) co_return ErrClosed;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTok);
  (void)n;
  if (!ec) co_return Error{};
  if (closed_) co_return ErrClosed;
  co_return Errorf("write tcp %s: %s", remote_, detail::ErrorText(ec));
}

asio::awaitable<Error> TcpStream::Close() {
  if (!closed_) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  Abort();
  co_return Error{};
}

void TcpStream::Abort() {
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Context ctx, std::string host, std::uint16_t port) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  const std::string address = detail::JoinHostPort(host, std::to_string(port));
  if (ctx.Done()) co_return Errorf("dial tcp %s: %w", address, ctx.Err());
  tcp::resolver resolver(ex);
  tcp::socket socket(ex);
  detail::Watchdog watchdog(ctx, ex, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kTok);
  if (ctx.Done()) co_return Errorf("dial tcp %s: %w", address, ctx.Err());
  if (rec) co_return Errorf("dial tcp: lookup %s: %s", host, detail::ErrorText(rec));
  auto [cec, ep] = co_await asio::async_connect(socket, results, kTok);
  (void)ep;
  if (ctx.Done()) co_return Errorf("dial tcp %s: %w", address, ctx.Err());
  if (cec) co_return Errorf("dial tcp %s: connect: %s", address, detail::ErrorText(cec));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return TcpStream::New(std::move(socket));
}

}  // namespace vexil::net
