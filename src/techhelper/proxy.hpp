#pragma once
// The local side of the helper: a loopback TCP listener whose every connection is joined byte for
// byte with a relayed connection from the dialer, and the lease deadline that ends the service
// when the technician's grant expires.
//
//   Result<asio::ip::tcp::acceptor> l = listenLoopback(ex, "127.0.0.1:0");
//   Result<std::shared_ptr<Proxy>> p = Proxy::New(std::move(*l), dialer, "vexil-relay");
//   Error err = co_await (*p)->Serve(ctx);   // until ctx ends (then every connection is closed)
//
//   LeaseDeadline lease(ex);
//   Error err = lease.Renew(grantExpiry);    // re-arm; co_await lease.Wait() once it expires
//
// Everything runs on the one event-loop thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "net/stream.hpp"
#include "techhelper/dialer.hpp"

namespace vexil::techhelper {

inline const Error ErrProxyIncomplete = NewSentinel("listener, transport dialer, and device address are required");
inline const Error ErrGrantExpiry = NewSentinel("grant expiry must be in the future");

// Binds a TCP listener to a loopback "host:port" (checked with requireLoopback first; "localhost"
// binds 127.0.0.1; port 0 picks a free port).
Result<boost::asio::ip::tcp::acceptor> listenLoopback(boost::asio::any_io_executor ex, std::string_view address);

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // Fails with ErrProxyIncomplete (closing the listener) when the listener is not open, the dialer
  // is null or the device address empty.
  static Result<std::shared_ptr<Proxy>> New(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Dialer> dialer,
                                            std::string deviceAddress);

  // The bound address, "127.0.0.1:40123" or "[::1]:40123".
  std::string Address() const;

  // Accepts until ctx ends or the listener is closed (no error then), joining each connection with
  // a relayed one in a task of its own. When ctx ends the listener and every connection are closed.
  // Returns once every connection task has finished.
  boost::asio::awaitable<Error> Serve(Context ctx);

  // Closes the listener, then every tracked connection; both errors joined.
  boost::asio::awaitable<Error> Close();
  // Closes every tracked connection (local and relayed); errors other than net::ErrClosed joined.
  boost::asio::awaitable<Error> CloseConnections();

  // Open connections, local and relayed.
  std::size_t Connections() const { return connections_.size(); }

  Proxy(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Dialer> dialer, std::string deviceAddress);

 private:
  boost::asio::awaitable<void> forward(Context ctx, std::shared_ptr<net::TcpStream> local);
  void track(const std::shared_ptr<net::Stream>& s) { connections_.insert(s); }
  bool untrack(const std::shared_ptr<net::Stream>& s) { return connections_.erase(s) > 0; }
  Error closeListener();

  boost::asio::ip::tcp::acceptor listener_;
  std::shared_ptr<Dialer> dialer_;
  std::string deviceAddress_;
  std::set<std::shared_ptr<net::Stream>> connections_;
};

class LeaseDeadline {
 public:
  explicit LeaseDeadline(boost::asio::any_io_executor ex, std::function<Time()> now = nullptr);
  ~LeaseDeadline();
  LeaseDeadline(const LeaseDeadline&) = delete;
  LeaseDeadline& operator=(const LeaseDeadline&) = delete;

  // Arms (or re-arms, earlier or later) the deadline at `at`. A time not after now is
  // ErrGrantExpiry and leaves the deadline as it was. An expired deadline stays expired.
  Error Renew(Time at);
  // Stops the timer; the deadline then never expires.
  void Stop();
  // Completes once the deadline has expired (at once if it has); cancel-safe.
  boost::asio::awaitable<void> Wait() const;
  bool Expired() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexil::techhelper
