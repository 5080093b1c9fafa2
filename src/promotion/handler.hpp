#pragma once
// The promotion handler of a Rescue session's "vexil-control" subsystem: reads one request from
// the channel, checks it, runs the preflight or the commit of its Operations and writes one
// response (protocol.hpp).
//
//   auto handler = std::make_shared<promotion::Handler>(capsule.Fingerprint(), operations);
//   serverOptions.Control = handler;     // the SSH server calls Handle once per control channel
//
// Checks, in this order, each answered with its code and fixed message:
//   the request is not JSON, has an unknown or duplicate key or a value of the wrong type, or does
//   not end within 65,536 bytes                   invalid_request "control request is invalid"
//   version is not 1 or request_id is empty       unsupported_protocol
//   session_fingerprint is not the session's      session_mismatch (compared in constant time)
//   a commit without bridge_url                   invalid_request "Bridge URL is required"
//   any type but preflight and commit             unsupported_request
// A failing operation is answered "promotion_failed" with its error text and "recoverable":true.
// Handle returns an error only when it cannot serve at all: "promotion handler is not configured"
// (no operations or no session fingerprint; nothing is answered) and "write promotion response:
// <cause>". The session continues in every case.
//
// The enrollment code is a secret: the bytes read from the channel and the decoded code are wiped
// once the request has been served, and the code is never part of a response or an error.
//
// Operations take their time (a signature check, a service install, the Bridge): they run as
// awaitables, so the session's event loop keeps serving while one does; channels are served
// concurrently and share the handler.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"
#include "promotion/protocol.hpp"
#include "transport/options.hpp"

namespace vexil::promotion {

class Operations {
 public:
  virtual ~Operations() = default;
  // What a commit would do: {device, tenant, already_enrolled} on an enrolled machine.
  virtual boost::asio::awaitable<vexil::Result<Result>> Preflight(Context ctx) = 0;
  // Enrolls with the code at the Bridge (or repairs an existing enrollment) and installs the
  // service. The code is wiped when the commit returns.
  virtual boost::asio::awaitable<vexil::Result<Result>> Commit(Context ctx, std::string bridgeURL,
                                                               SecretString code) = 0;
};

// Answers every call with one fixed error: the Rescue entry's operations when the enrolled state
// store cannot be opened, so that the technician reads that error.
class errorOperations final : public Operations {
 public:
  explicit errorOperations(Error err) : err_(std::move(err)) {}
  boost::asio::awaitable<vexil::Result<Result>> Preflight(Context ctx) override;
  boost::asio::awaitable<vexil::Result<Result>> Commit(Context ctx, std::string bridgeURL, SecretString code) override;

 private:
  Error err_;
};

class Handler final : public transport::ControlHandler {
 public:
  Handler(std::string sessionFingerprint, std::shared_ptr<Operations> operations)
      : fingerprint_(std::move(sessionFingerprint)), operations_(std::move(operations)) {}

  // Serves exactly one request on the stream; the operations run with the connection's context.
  boost::asio::awaitable<Error> Handle(const transport::ConnectionContext& cc,
                                       std::shared_ptr<net::Stream> stream) override;

 private:
  boost::asio::awaitable<Response> answer(Context ctx, Request& request, bool decoded);

  std::string fingerprint_;
  std::shared_ptr<Operations> operations_;
};

}  // namespace vexil::promotion
