#pragma once
// A loopback SSH server for the tests: our engine on its own thread and io_context, with simple
// hooks standing in for the product layer:
// - exec runs `/bin/sh -c <command>` with the channel as standard input, output and error, and
//   reports the exit status;
// - subsystem "echo" sends back what it receives until EOF; subsystem "hold" never reads;
// - every other channel request (pty-req, shell, env, ...) is refused and recorded;
// - channel types other than "session" are refused with reason 3 and `refusalText`;
// - global request "ping@vexil.test" is answered with success and the string "pong",
//   "probe@vexil.test" (reply wanted, empty payload) with success, others with failure.
// What happens is recorded as text events for the tests to inspect.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/stream.hpp"
#include "ssh/private_key.hpp"
#include "ssh/server.hpp"
#include "test_util.hpp"

namespace vexil::ssh::testing {

struct TestServerOptions {
  std::string identification = "SSH-2.0-VexilRescueHost";
  std::optional<PrivateKey> hostKey;  // generated when absent
  std::string user;                   // empty: any user name
  std::vector<PublicKey> authorizedKeys;
  int maxAuthAttempts = 3;
  std::chrono::steady_clock::duration loginDeadline = std::chrono::seconds(30);
  TransportOptions transport;
  ConnectionLimits limits;
  std::string refusalText = "unknown channel type: only session channels are supported";
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  const PrivateKey& HostKey() const { return *options_.hostKey; }

  std::vector<std::string> Events() const;
  // Events that start with prefix.
  std::vector<std::string> EventsWith(std::string_view prefix) const;
  // Waits (bounded) until `count` events start with prefix.
  bool WaitForEvents(std::string_view prefix, std::size_t count = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void Record(std::string event);

 private:
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  boost::asio::awaitable<void> serveOne(std::shared_ptr<net::TcpStream> stream, Context ctx);

  TestServerOptions options_;
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> stopped_;
  std::function<void()> stop_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

}  // namespace vexil::ssh::testing
