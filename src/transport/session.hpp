#pragma once
// The services of one "session" channel (internal to the server).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ssh/channel.hpp"
#include "transport/options.hpp"

namespace vexil::transport {

class Server;

// Serves one accepted session channel: exec, the "sftp" subsystem, or the "vexil-control"
// subsystem, each ending with an exit status. The caller closes the channel afterwards.
boost::asio::awaitable<void> serveSession(std::shared_ptr<Server> server, ConnectionContext cc,
                                          std::shared_ptr<ssh::Channel> ch);

}  // namespace vexil::transport
