#include "loopback_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream.hpp"

namespace vexil::transport::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<std::shared_ptr<LoopbackAdapter>> LoopbackAdapter::Start(asio::any_io_executor ex,
                                                                std::shared_ptr<relay::Listener> listener,
                                                                std::uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(ex);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on 127.0.0.1:%d: %s", port, ec.message());
  auto adapter = std::make_shared<LoopbackAdapter>(std::move(acceptor), std::move(listener));
  asio::co_spawn(ex, [adapter]() { return adapter->acceptLoop(); }, asio::detached);
  return adapter;
}

LoopbackAdapter::LoopbackAdapter(tcp::acceptor acceptor, std::shared_ptr<relay::Listener> listener)
    : acceptor_(std::move(acceptor)), listener_(std::move(listener)), port_(acceptor_.local_endpoint().port()) {}

void LoopbackAdapter::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> LoopbackAdapter::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<net::Stream> stream = net::TcpStream::New(std::move(socket));
    // Delivery waits for the server to take the connection; a closed listener refuses it (and
    // closes it), and the adapter has nothing left to do.
    if (co_await listener_->Deliver(Context::Background(), stream)) co_return;
  }
}

}  // namespace vexil::transport::testing
