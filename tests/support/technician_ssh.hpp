#pragma once
// Test support: the technician's side of a Rescue session, in process. Tickets come from the
// development Bridge's admin interface, the technician role of the relay carries the stream (the
// Bridge offers the Host its side), and our SSH client logs in with the technician key and runs
// one command.
//
//   ssh::PrivateKey tech = *ssh::PrivateKey::Generate();
//   auto code = bridge.CreateCode(tech.Public().AuthorizedKey() + " tech");
//   ... start the Rescue host for code ...
//   Result<testing::TechnicianRun> r =
//       co_await testing::RunTechnicianCommand(bridge, code->session_id, tech, "vexil-rescue-close prepare");
//   r->out, r->exitStatus
//
// `onOutput`, when given, is called with the output received so far each time more arrives,
// before the client has done anything else: what it observes happens while the command's
// channel is still open on the Host.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/relay.hpp"
#include "ssh/client.hpp"
#include "ssh/private_key.hpp"
#include "support/devbridge.hpp"

namespace vexil::testing {

inline constexpr std::string_view kRescueTechnicianUser = "vexil-rescue";

struct TechnicianRun {
  std::string out;
  std::optional<std::uint32_t> exitStatus;
};

inline boost::asio::awaitable<Result<TechnicianRun>> RunTechnicianCommand(
    DevBridge& bridge, std::string sessionID, ssh::PrivateKey key, std::string command,
    std::function<void(const std::string&)> onOutput = {}) {
  Result<DevBridgeTickets> tickets = bridge.CreateTickets(sessionID);
  if (!tickets) co_return tickets.error();
  Result<std::string> url = relay::EndpointURL(bridge.URL(), relay::kRoleTechnician);
  if (!url) co_return url.error();
  net::Headers headers =
      relay::RequestHeaders(relay::kRoleTechnician, "", tickets->technician.connection_id, tickets->technician.ticket);
  Result<std::shared_ptr<relay::Conn>> stream = co_await relay::DialStream(
      Context::Background(), *url, headers, relay::StreamDialOptions{}, tickets->technician.connection_id);
  if (!stream) co_return Errorf("technician relay: %w", stream.error());

  ssh::ClientConfig config;
  config.user = std::string(kRescueTechnicianUser);
  config.key = key;
  config.checkHostKey = [](const ssh::PublicKey&) { return Error{}; };  // the session key is not what is tested
  Result<std::shared_ptr<ssh::ClientConnection>> conn =
      co_await ssh::Connect(*stream, std::move(config), Context::Background());
  if (!conn) co_return Errorf("technician ssh: %w", conn.error());
  struct CloseOnExit {
    std::shared_ptr<ssh::ClientConnection> conn;
    ~CloseOnExit() { conn->Close(); }
  } closeOnExit{*conn};

  Result<std::shared_ptr<ssh::Channel>> channel = co_await (*conn)->OpenSession();
  if (!channel) co_return Errorf("technician session: %w", channel.error());
  if (Error err = co_await (*channel)->Exec(command)) co_return Errorf("technician exec: %w", err);
  TechnicianRun run;
  std::uint8_t buffer[4096];
  for (;;) {
    Result<std::size_t> n = co_await (*channel)->Read(buffer);
    if (!n) {
      if (Is(n.error(), net::ErrEOF)) break;
      co_return Errorf("technician read: %w", n.error());
    }
    run.out.append(reinterpret_cast<const char*>(buffer), *n);
    if (onOutput) onOutput(run.out);
  }
  co_await (*channel)->WaitClosed();
  run.exitStatus = (*channel)->ExitStatus();
  co_return run;
}

}  // namespace vexil::testing
