#pragma once
// A byte stream that protocol engines (SSH, SFTP, the relay joiner) run over, whatever carries it:
// a TCP socket, or the binary messages of a WebSocket.
//
//   std::shared_ptr<net::Stream> s = ...;
//   Result<std::size_t> n = co_await s->ReadSome(buffer);   // ErrEOF at the end of the stream
//   Error err = co_await s->Write(data);                      // all of data, or an error
//   co_await s->Close();                                      // graceful
//
// Rules for every implementation:
// - Operations run on the stream's executor (one event-loop thread); one ReadSome and one Write may
//   be outstanding at the same time, and Close or Abort may be called while they are.
// - Do not cancel an outstanding operation (for example by letting it lose a `||` race) except to
//   give the stream up: a cancelled WebSocket operation leaves the connection unusable. End a
//   stream with Close (graceful) or Abort (at once); outstanding operations then complete.
// - After Close or Abort, operations fail with ErrClosed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vexil::net {

// The peer ended the stream in an orderly way.
inline const Error ErrEOF = NewSentinel("EOF");
// The connection ended before the peer closed it properly.
inline const Error ErrUnexpectedEOF = NewSentinel("unexpected EOF");
// The stream was closed or aborted on this side.
inline const Error ErrClosed = NewSentinel("use of closed network connection");

class Stream {
 public:
  virtual ~Stream() = default;

  virtual boost::asio::any_io_executor GetExecutor() const = 0;

  // Reads at least one byte into buffer (nothing for an empty buffer). ErrEOF at the end.
  virtual boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) = 0;

  // Writes all of data.
  virtual boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data) = 0;

  // Ends the stream in an orderly way (for a WebSocket: the closing handshake). Idempotent.
  virtual boost::asio::awaitable<Error> Close() = 0;

  // Ends the stream at once; outstanding operations complete with ErrClosed. Idempotent.
  virtual void Abort() = 0;

  // The peer's address as text, for diagnostics; empty when unknown.
  virtual std::string RemoteAddress() const = 0;
};

// A Stream over a connected TCP socket (tests, loopback adapters).
class TcpStream final : public Stream, public std::enable_shared_from_this<TcpStream> {
 public:
  static std::shared_ptr<TcpStream> New(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor GetExecutor() const override;
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Error> Write(std::span<const std::uint8_t> data) override;
  // Sends the end of the stream and closes the socket.
  boost::asio::awaitable<Error> Close() override;
  void Abort() override;
  std::string RemoteAddress() const override;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  boost::asio::ip::tcp::socket socket_;
  boost::asio::any_io_executor executor_;
  std::string remote_;
  bool closed_ = false;
};

// Connects to host:port (a name or an IP literal) within the context's life.
boost::asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Context ctx, std::string host,
                                                                   std::uint16_t port);

}  // namespace vexil::net
