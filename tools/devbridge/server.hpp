#pragma once
// The development Bridge's listeners: HTTPS and WSS on loopback (127.0.0.1, and ::1 when
// available), optionally a second such origin on another port (same certificate, same routes: a
// Bridge a device can be moved to), and the plain-HTTP admin interface on 127.0.0.1. Every
// request carries the origin it came in on (OriginURL of its listener's port). One io_context;
// every connection is a coroutine on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "net/tls.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

// The Bridge URL of the public origin on a port: "https://localhost:<port>".
std::string OriginURL(std::uint16_t port);

struct ServerConfig {
  std::uint16_t port = 0;        // 0: any free port
  std::optional<std::uint16_t> second_port;  // a second public origin; 0: any free port
  std::uint16_t admin_port = 0;  // 0: any free port
  net::TlsContextPtr tls;
  // Presented instead of tls for a handshake when use_alternate() says so (certificate faults).
  net::TlsContextPtr alternate_tls;
  std::function<bool()> use_alternate;
  const Routes* routes = nullptr;
  const Routes* admin_routes = nullptr;
};

class Server {
 public:
  // Binds the listeners; serving starts when the io_context runs.
  static Result<std::unique_ptr<Server>> Start(boost::asio::io_context& ioc, ServerConfig config);
  ~Server();

  std::uint16_t Port() const;
  std::uint16_t SecondPort() const;  // 0 without a second origin
  std::uint16_t AdminPort() const;
  // Closes the listeners and drops every open connection.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vexil::devbridge
