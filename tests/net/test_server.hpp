#pragma once
// A small HTTPS + WebSocket server on loopback for the client tests (Beast, server role), and
// helpers to run a coroutine on an io_context with a hang guard.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "net/dev_cert.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"

namespace vexil::net::testing {

// Certificates shared by every test of the process. The first call writes the main CA to a file
// and points SSL_CERT_FILE at it, before any client context exists.
struct TestPki {
  DevCertificates main;          // trusted CA; server for localhost, 127.0.0.1, ::1
  DevCertificate other_server;   // signed by a CA nobody trusts
  DevCertificate wrong_name;     // trusted CA, only "elsewhere.example"
  DevCertificate names_only;     // trusted CA, only "localhost" (no addresses)
  std::filesystem::path ca_file;
};
const TestPki& Pki();

struct ServerRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

struct ServerReply {
  int status = 200;
  Headers headers;
  std::string body;
  bool chunked = false;
  bool hang = false;  // never answer
};

struct ServerMessage {
  bool text = false;
  std::string data;
};

// The server side of one upgraded connection.
class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  // A close from the client (or any failure) gives an error; PeerClose() then tells the code.
  virtual boost::asio::awaitable<Result<ServerMessage>> Read() = 0;
  virtual boost::asio::awaitable<Error> Write(bool text, std::string data) = 0;
  virtual boost::asio::awaitable<Error> Close(std::uint16_t code, std::string reason) = 0;
  virtual std::optional<CloseStatus> PeerClose() const = 0;
};

class TestServer {
 public:
  // Listens on address (an IP literal) at a free port, presenting `cert`.
  TestServer(boost::asio::io_context& io, const DevCertificate& cert, std::string address = "127.0.0.1");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool Listening() const;
  std::uint16_t Port() const;
  // scheme://host:port + path
  std::string URL(std::string_view scheme, std::string_view path, std::string_view host = "localhost") const;

  // Plain requests. Default: 404.
  std::function<ServerReply(const ServerRequest&)> on_http;
  // Upgrade requests: a reply with status 101 accepts (then on_socket runs), anything else is sent
  // back as the answer. Default: accept.
  std::function<ServerReply(const ServerRequest&)> on_upgrade;
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerSocket>)> on_socket;

  // Every request received, in order.
  const std::vector<ServerRequest>& Requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Accepts TCP connections and never says anything.
class SilentServer {
 public:
  explicit SilentServer(boost::asio::io_context& io);
  ~SilentServer();
  std::uint16_t Port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits (polling, at most ten seconds) until pred holds; returns whether it does.
inline boost::asio::awaitable<bool> Eventually(std::function<bool()> pred) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 10000 && !pred(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return pred();
}

// Runs the coroutine made by make() on io until it finishes (true) or `limit` passes (false: a
// hang). Exceptions escaping the coroutine are rethrown.
template <class F>
bool RunCoroutine(boost::asio::io_context& io, F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  return done;
}

}  // namespace vexil::net::testing
