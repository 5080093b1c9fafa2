#include "devicechannel/controller.hpp"

// g++ 12 inlines Asio's recycling allocator into some coroutine frames and then mistakes the
// frame's own operator delete for a mismatch with aligned_new (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/time.hpp"
#include "persistent/store.hpp"

namespace vexil::devicechannel {

namespace asio = boost::asio;

namespace {

// The update notice's own task: it never reports to the channel.
asio::awaitable<void> runUpdate(ContextCallback<UpdateNotice> onUpdate, std::function<void(Error)> onError,
                                Context ctx, UpdateNotice notice) {
  Error err = co_await onUpdate(std::move(ctx), std::move(notice));
  if (err && onError) onError(err);
}

// Decodes T and hands it to the callback; `missing` when there is none.
template <class T>
asio::awaitable<Error> dispatch(const ContextCallback<T>& callback, const Error& missing, Context ctx,
                                const Message& message) {
  Result<T> payload = DecodePayload<T>(message);
  if (!payload) co_return payload.error();
  if (!callback) co_return missing;
  co_return co_await callback(std::move(ctx), std::move(*payload));
}

}  // namespace

asio::awaitable<Error> Controller::Handle(Context ctx, Message message) const {
  const std::string& type = message.type;

  if (type == kAccessRevoke) {
    if (!Grants) co_return ErrGrantManagerRequired;
    Result<Revoke> revoke = DecodePayload<Revoke>(message);
    if (!revoke) co_return revoke.error();
    (void)Grants->Revoke(revoke->LeaseID, revoke->GrantID);
    co_return Error{};
  }
  if (type == kDeviceRevoke) {
    Result<DeviceRevoke> revoke = DecodePayload<DeviceRevoke>(message);
    if (!revoke) co_return revoke.error();
    if (Grants) (void)Grants->RevokeAll();
    if (OnDeviceRevoked) OnDeviceRevoked(std::move(revoke->Reason));
    co_return Error{};
  }
  if (type == kDeviceResumed) {
    if (!OnResumed) co_return Error{};
    co_return co_await OnResumed(std::move(ctx), std::move(message));
  }
  if (type == kProtocolError || type == kDeviceRegistered || type == kDeviceHeartbeatAck ||
      type == kHostBridgeMigrationResult) {
    co_return Error{};
  }
  if (type == kHostHealthAck) {
    Result<HealthAck> ack = DecodePayload<HealthAck>(message);
    if (!ack) co_return ack.error();
    if (!OnHealthAcknowledged) co_return Error{};
    co_return co_await OnHealthAcknowledged(std::move(ctx), std::move(*ack));
  }
  if (type == kHostRelayOpen) co_return co_await dispatch(OnRelayOpen, ErrRelayUnavailable, std::move(ctx), message);
  if (type == kAccessAuthorize) {
    if (!Grants) co_return ErrGrantManagerRequired;
    access::SignedGrant signed_grant;
    if (Error err = json::Decode(message.payload.Text(), signed_grant)) co_return err;
    Result<access::Grant> applied =
        Grants->Apply(signed_grant.Payload.Text(), signed_grant.Signature, Time::Now());
    if (!applied) co_return applied.error();
    co_return Error{};
  }
  if (type == kHostUpdateNotice) {
    Result<UpdateNotice> notice = DecodePayload<UpdateNotice>(message);
    if (!notice) co_return notice.error();
    if (!OnUpdate) co_return ErrUpdateUnavailable;
    asio::co_spawn(co_await asio::this_coro::executor,
                   runUpdate(OnUpdate, OnUpdateError, std::move(ctx), std::move(*notice)), asio::detached);
    co_return Error{};
  }
  // A Bridge migration and a tenant transfer revoke before their handler runs and whatever it
  // returns: a device on its way to another Bridge or tenant admits nobody under its old grant.
  if (type == kHostBridgeMigrate) {
    Result<BridgeMigration> migration = DecodePayload<BridgeMigration>(message);
    if (!migration) co_return migration.error();
    if (Grants) (void)Grants->RevokeAll();
    if (!OnBridgeMigration) co_return ErrBridgeMigrationUnavailable;
    co_return co_await OnBridgeMigration(std::move(ctx), std::move(*migration));
  }
  if (type == kDeviceTenantTransfer) {
    Result<TenantTransfer> transfer = DecodePayload<TenantTransfer>(message);
    if (!transfer) co_return transfer.error();
    if (Grants) (void)Grants->RevokeAll();
    if (!OnTenantTransfer) co_return ErrTenantTransferUnavailable;
    co_return co_await OnTenantTransfer(std::move(ctx), std::move(*transfer));
  }
  if (type == kHostTailnetMigrate) {
    Result<TailnetMigration> legacy = DecodePayload<TailnetMigration>(message);
    if (!legacy) co_return legacy.error();
    co_return persistent::ErrLegacyTransport;
  }
  if (type == kHostTransportMigrate) {
    co_return co_await dispatch(OnTransportMigration, ErrTransportMigrationUnavailable, std::move(ctx), message);
  }
  if (type == kHostTransportConfirm) {
    co_return co_await dispatch(OnTransportConfirm, ErrTransportMigrationUnavailable, std::move(ctx), message);
  }
  if (type == kHostTransportProofAck) {
    co_return co_await dispatch(OnTransportProofAck, ErrTransportMigrationUnavailable, std::move(ctx), message);
  }
  co_return ErrNotForEnrolledHost;
}

}  // namespace vexil::devicechannel
