#pragma once
// A loopback SSH server on our engine, on its own thread, that answers the transport-probe
// global request the way the Host's server does when its probe hooks accept (or refuse) it.
// Also a peer that accepts TCP connections and never speaks.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream.hpp"
#include "relay/probe.hpp"
#include "ssh/server.hpp"

namespace vexil::techhelper::test {

class ProbeServer {
 public:
  struct Options {
    ssh::PrivateKey hostKey;
    ssh::PublicKey userKey;
    bool acceptProbe = true;
    bool silent = false;  // accept TCP and never answer
  };

  explicit ProbeServer(Options options)
      : options_(std::move(options)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, acceptLoop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ProbeServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }
  int ProbesAnswered() const { return probes_.load(); }
  int Logins() const { return logins_.load(); }

 private:
  boost::asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto stream = net::TcpStream::New(std::move(socket));
      if (options_.silent) {
        held_.push_back(stream);
        continue;
      }
      boost::asio::co_spawn(io_, serve(stream), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<net::TcpStream> stream) {
    ssh::ServerConfig config;
    config.hostKey = options_.hostKey;
    config.authorize = [this](const ssh::ConnectionInfo&, const ssh::PublicKey& key) -> Result<ssh::Permissions> {
      if (!(key == options_.userKey)) return Error::New("key not admitted");
      ++logins_;
      return ssh::Permissions{};
    };
    ssh::ServerHandlers handlers;
    handlers.onGlobalRequest = [this](Context, std::shared_ptr<ssh::ServerConnection>,
                                      std::shared_ptr<ssh::GlobalRequest> req) -> boost::asio::awaitable<void> {
      const bool ok = options_.acceptProbe && req->name == relay::kTransportProbeRequest && req->wantReply &&
                      req->payload.empty();
      if (ok) ++probes_;
      req->Reply(ok);
      co_return;
    };
    (void)co_await ssh::ServeConnection(stream, config, handlers, Context::Background());
  }

  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::shared_ptr<net::TcpStream>> held_;
  std::atomic<int> probes_{0};
  std::atomic<int> logins_{0};
};

}  // namespace vexil::techhelper::test
