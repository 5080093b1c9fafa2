#pragma once
// Internal to the net package: the connect + TLS step shared by the HTTPS and WebSocket clients.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/url_view.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/internal.hpp"

namespace vexil::net::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Target {
  std::string host;         // DNS name or IP literal without brackets: resolve, SNI, verification
  std::string port;         // decimal
  std::string host_header;  // as written in the URL, without an empty port ("[::1]:8443")
  std::string target;       // path and query, at least "/"
};

// Splits an absolute URL whose scheme the caller has checked; default_port applies when the URL
// has none.
Result<Target> TargetFromURL(boost::urls::url_view url, std::string_view default_port);

// Resolves, connects and completes the TLS handshake with the host checks of tls.hpp. The caller
// bounds the time (Watchdog, stream expiry). Texts follow Go: "dial tcp 127.0.0.1:9: connect:
// connection refused", "tls: failed to verify certificate: x509: ...".
boost::asio::awaitable<Error> ConnectTls(TlsStream& stream, boost::asio::ip::tcp::resolver& resolver,
                                         const Target& target);

}  // namespace vexil::net::detail
