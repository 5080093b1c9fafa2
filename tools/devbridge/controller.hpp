#pragma once
// A development controller for vexil-transport-helper: it starts the helper, sends "start" for a
// session (or an enrolled device) of the development Bridge, answers every ticket request with a
// fresh technician ticket of that session or device (from the admin interface), and passes on
// renewals and disconnects.
//
//   vexil-devbridge controller --session ID | --device ID [--helper PATH] [--admin-port 27444]
//       [--bridge-url URL] [--local-address 127.0.0.1:0] [--grant-expires-in 3600] [--ttl SECONDS]
//
// Standard output: one JSON line per event:
//   {"event":"ready","local_address":"127.0.0.1:41234","port":41234}
//   {"event":"ticket","request_id":"…","connection_id":"…"}     a ticket request answered
//   {"event":"ticket_held","request_id":"…"}                     not answered ("hold")
//   {"event":"ticket_failed","request_id":"…","error":"…"}       the Bridge gave no ticket
//   {"event":"helper","line":"…"}                                 any other helper output
//   {"event":"exit","code":0,"stderr":"…"}                        the helper ended (last line)
// Standard input: one command per line:
//   renew SECONDS | renew-at RFC3339 | disconnect | close-input | hold | answer | send JSON
// The end of standard input sends "disconnect"; SIGINT or SIGTERM sends "disconnect" (a second
// one kills the helper). The controller exits with the helper's exit code.
//
// With a host target set for the session ("admin host-target"), `ssh -p PORT user@127.0.0.1`
// reaches the target's SSH server through helper and relay. With --device, the device's channel
// is offered the host side of each connection and the enrolled Host dials it: `ssh -p PORT
// vexil@127.0.0.1` with the technician key of a pushed grant ("admin device-grant").
#include <string>
#include <vector>

namespace vexil::devbridge {

int RunController(const std::vector<std::string>& args);

}  // namespace vexil::devbridge
