#pragma once
// Development only: the Bridge itself joins the host side of a session's relayed connections to a
// loopback TCP port, standing in for a Host that would dial the relay on an offer. With a target
// set for a session, every new ticket pair of that session has its host ticket spent at once and
// the host side joined to a fresh TCP connection to the target; the technician side then reaches
// whatever listens there (an SSH server under test).
//
//   POST /admin/v1/host-targets  {"session_id", "address": "127.0.0.1:2222"}   ("" removes it)
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "tools/devbridge/bridge_state.hpp"
#include "tools/devbridge/endpoints.hpp"
#include "tools/devbridge/relay_hub.hpp"
#include "tools/devbridge/routes.hpp"

namespace vexil::devbridge {

inline constexpr std::string_view kHostTargetsPath = "/admin/v1/host-targets";

class HostTargets {
 public:
  HostTargets(boost::asio::any_io_executor executor, BridgeState& state, RelayHub& hub, Clock clock = Time::Now);
  HostTargets(const HostTargets&) = delete;
  HostTargets& operator=(const HostTargets&) = delete;

  // Sets (or with an empty address removes) the target of a live session. The address must be a
  // loopback "host:port" with a port.
  Error Set(std::string_view session_id, std::string_view address);

 private:
  void joinHost(const TicketPair& pair, const std::string& address);

  boost::asio::any_io_executor executor_;
  BridgeState& state_;
  RelayHub& hub_;
  Clock clock_;
  std::map<std::string, std::string, std::less<>> targets_;  // session id -> address
};

void AddHostTargetRoutes(Routes& routes, HostTargets& targets);

}  // namespace vexil::devbridge
