#pragma once
// The dispatch of incoming device-channel messages: each type's payload is decoded and handed to
// its action. Grant changes go straight to the grant Manager; everything else goes to a callback
// that the enrolled worker installs. The table of types and payloads is in payloads.hpp.
//
//   devicechannel::Controller controller;
//   controller.Grants = grants;                                   // access::Manager
//   controller.OnRelayOpen = [&](Context c, relay::Offer o) -> awaitable<Error> { ... };
//   client.Handler = [&](Context c, Message m) { return controller.Handle(c, std::move(m)); };
//
// Handle, by type (an error ends the channel connection; the worker reconnects):
//   "access.authorize"   Grants->Apply(payload bytes as received, signature, now in UTC); without
//                        Grants ErrGrantManagerRequired; a payload that does not decode is the
//                        decoder's error, unwrapped; a refused grant is Apply's error
//   "access.revoke"      Grants->Revoke(lease, grant); ErrGrantManagerRequired without Grants
//   "device.revoke"      Grants->RevokeAll() when present, then OnDeviceRevoked(reason)
//   "device.resumed"     OnResumed(ctx, message)
//   "host.health_ack"    OnHealthAcknowledged(ctx, ack)
//   "host.relay_open"    OnRelayOpen(ctx, offer); without it ErrRelayUnavailable
//   "host.update_notice" OnUpdate(ctx, notice) in a task of its own (its error goes to
//                        OnUpdateError only); returns at once; without OnUpdate ErrUpdateUnavailable
//   "host.bridge_migrate", "device.tenant_transfer"
//                        Grants->RevokeAll() first, whatever the callback then does; then
//                        OnBridgeMigration / OnTenantTransfer, without them their "not configured"
//                        error
//   "host.transport_migrate", "host.transport_confirm", "host.transport_proof_ack"
//                        OnTransportMigration / OnTransportConfirm / OnTransportProofAck; without
//                        the callback ErrTransportMigrationUnavailable
//   "host.tailnet_migrate"  decoded, then persistent::ErrLegacyTransport
//   "protocol.error", "device.registered", "device.heartbeat_ack", "host.bridge_migration_result"
//                        nothing
//   anything else (the Host's own outgoing types) ErrNotForEnrolledHost
// A payload that does not decode gives "decode <type> payload: <cause>" (after the envelope's own
// validation error, which comes unchanged). Absent optional callbacks mean "no action".
//
// Concurrency: Handle runs on the channel's read task, one message at a time; only the update
// notice gets a task of its own, under the same (connection) context.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "access/grant.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "devicechannel/message.hpp"
#include "devicechannel/payloads.hpp"
#include "relay/relay.hpp"

namespace vexil::devicechannel {

inline const Error ErrGrantManagerRequired = NewSentinel("grant manager is required");
inline const Error ErrRelayUnavailable = NewSentinel("Host relay is unavailable");
inline const Error ErrUpdateUnavailable = NewSentinel("Host update coordinator is not configured");
inline const Error ErrBridgeMigrationUnavailable = NewSentinel("Host Bridge migration handler is not configured");
inline const Error ErrTenantTransferUnavailable = NewSentinel("Host tenant transfer handler is not configured");
inline const Error ErrTransportMigrationUnavailable = NewSentinel("Host transport migration handler unavailable");
inline const Error ErrNotForEnrolledHost = NewSentinel("Bridge sent a message not valid for an enrolled host");

template <class T>
using ContextCallback = std::function<boost::asio::awaitable<Error>(Context ctx, T value)>;

struct Controller {
  std::shared_ptr<access::Manager> Grants;
  ContextCallback<UpdateNotice> OnUpdate;
  std::function<void(Error err)> OnUpdateError;
  ContextCallback<HealthAck> OnHealthAcknowledged;
  ContextCallback<Message> OnResumed;
  std::function<void(std::string reason)> OnDeviceRevoked;
  ContextCallback<TenantTransfer> OnTenantTransfer;
  ContextCallback<BridgeMigration> OnBridgeMigration;
  ContextCallback<relay::Offer> OnRelayOpen;
  ContextCallback<TransportMigration> OnTransportMigration;
  ContextCallback<TransportMigration> OnTransportConfirm;
  ContextCallback<TransportMigration> OnTransportProofAck;

  // The dispatch above. ctx is the connection's context (it ends with the connection).
  boost::asio::awaitable<Error> Handle(Context ctx, Message message) const;
};

}  // namespace vexil::devicechannel
