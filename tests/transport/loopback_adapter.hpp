#pragma once
// Reaches the SSH access server with ordinary TCP clients: accepts loopback TCP connections and
// delivers each to a relay listener, as the relay would deliver a relayed connection.
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "relay/relay.hpp"

namespace vexil::transport::testing {

class LoopbackAdapter : public std::enable_shared_from_this<LoopbackAdapter> {
 public:
  // Listens on 127.0.0.1 (port 0: any free port).
  static Result<std::shared_ptr<LoopbackAdapter>> Start(boost::asio::any_io_executor ex,
                                                        std::shared_ptr<relay::Listener> listener,
                                                        std::uint16_t port = 0);
  std::uint16_t Port() const { return port_; }
  // Stops accepting; connections already delivered stay.
  void Close();

  LoopbackAdapter(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<relay::Listener> listener);

 private:
  boost::asio::awaitable<void> acceptLoop();

  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<relay::Listener> listener_;
  std::uint16_t port_ = 0;
};

}  // namespace vexil::transport::testing
