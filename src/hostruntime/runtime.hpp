#pragma once
// The SSH access server bound to its relay listener, with a close that runs once.
//
//   auto runtime = hostruntime::Start(listener, options);   // owns the listener from here on
//   co_spawn(ex, (*runtime)->Serve(ctx), ...);
//   (*runtime)->StopAccepting();                             // no more connections
//   (*runtime)->Close();                                     // all connections, then the listener
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/relay.hpp"
#include "transport/server.hpp"

namespace vexil::hostruntime {

class Runtime {
 public:
  Runtime(std::shared_ptr<relay::Listener> listener, std::shared_ptr<transport::Server> server)
      : Listener(std::move(listener)), Server(std::move(server)) {}

  // Serves the listener's connections until ctx ends or the server is shut down.
  boost::asio::awaitable<Error> Serve(Context ctx);
  // Closes the listener; an already closed one counts as success.
  Error StopAccepting();
  // The first call closes every connection (CloseAll), then the listener, and returns both
  // errors joined; later calls return the same result.
  Error Close();

  std::shared_ptr<relay::Listener> Listener;
  std::shared_ptr<transport::Server> Server;

 private:
  std::once_flag closeOnce_;
  Error closeErr_;
};

// Builds the server on the listener. Without a listener: "outbound relay listener is required;
// legacy transport is retired". When the server cannot be built, the listener is closed.
Result<std::shared_ptr<Runtime>> Start(std::shared_ptr<relay::Listener> listener, transport::ServerOptions options);

// Close of a runtime that may be absent.
Error Close(const std::shared_ptr<Runtime>& runtime);

}  // namespace vexil::hostruntime
