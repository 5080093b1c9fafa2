// libFuzzer target: one device-channel message from the Bridge, as the enrolled Host reads it:
// the envelope, the payload of every message type, and the controller's dispatch.
//
// The whole input is one WebSocket text message. Checks:
//   - Every payload record (Resume, Heartbeat, Health, HealthAck, Revoke, DeviceRevoke,
//     TenantTransfer, BridgeMigration, BridgeMigrationResult, TailnetMigration,
//     TransportMigration, TransportMigrationResult, UpdateNotice, relay::Offer,
//     access::SignedGrant): DecodePayload succeeds only on a valid envelope, and a decoded record
//     wrapped again with New survives encoding and decoding to the same JSON text.
//   - Controller::Handle, with every callback installed and a grant manager that holds an active
//     grant, never crashes, and:
//       a type outside the incoming set is refused with ErrNotForEnrolledHost;
//       "host.tailnet_migrate" ends with ErrLegacyTransport exactly when its payload decodes;
//       "host.bridge_migrate" and "device.tenant_transfer" whose payload decodes, and
//       "device.revoke", leave no active grant;
//       ignored types ("protocol.error", ...) never fail and keep the grant;
//       an "access.authorize" the manager accepted carries a grant for this device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "access/grant.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "devicechannel/client.hpp"
#include "devicechannel/controller.hpp"
#include "devicechannel/payloads.hpp"
#include "persistent/store.hpp"
#include "relay/relay.hpp"
#include "ssh/private_key.hpp"

namespace {

using namespace vexil;
using namespace vexil::devicechannel;
namespace asio = boost::asio;

constexpr std::string_view kDevice = "dev-fuzz";

bool inRange(Time t) { return t.Year() >= 0 && t.Year() <= 9999; }

template <class T>
bool timesInRange(const T&) {
  return true;
}
bool timesInRange(const relay::Offer& o) { return inRange(o.expires_at); }

template <class T>
std::string encoded(const T& value) {
  Result<std::string> text = json::Encode(value);
  if (!text) abort();
  return *text;
}

// DecodePayload<T>: only on a valid envelope; a decoded record survives New, Encode, Decode and
// DecodePayload as the same JSON text.
template <class T>
void checkPayload(const Message& msg, bool valid) {
  Result<T> payload = DecodePayload<T>(msg);
  if (!payload) return;
  if (!valid) abort();
  if (!timesInRange(*payload) || !inRange(msg.sent_at)) return;
  Result<Message> again = New(msg.type, msg.message_id, *payload, msg.sent_at);
  if (!again) abort();
  Message back;
  if (json::Decode(encoded(*again), back)) abort();
  Result<T> payloadBack = DecodePayload<T>(back);
  if (!payloadBack || encoded(*payloadBack) != encoded(*payload)) abort();
}

struct Fixture {
  Fixture() {
    // Revocations are timed by this clock: an hour later at every call, so that each round's
    // revocation drops the earlier ones and the memory stays small.
    auto clock = [n = std::int64_t{0}]() mutable { return Time::Date(2030, 1, 1).Add(std::chrono::hours(++n)); };
    Result<std::shared_ptr<access::Manager>> m =
        access::Manager::New(std::string(kDevice), issuer.Public().Raw(), {}, clock);
    if (!m) abort();
    grants = *m;
    grant = R"({"version":1,"grant_id":"g","lease_id":"l","tenant_id":"t","device_id":"dev-fuzz",)"
            R"("technician_id":"tech","ssh_public_key":")" +
            issuer.Public().AuthorizedKey() + R"(","issued_at":"2020-01-01T00:00:00Z",)"
            R"("not_before":"2020-01-01T00:00:00Z","expires_at":"2020-01-01T00:10:00Z"})";

    auto ok = [](Context, auto) -> asio::awaitable<Error> { co_return Error{}; };
    controller.Grants = grants;
    controller.OnUpdate = ok;
    controller.OnUpdateError = [](Error) {};
    controller.OnHealthAcknowledged = ok;
    controller.OnResumed = [](Context, Message) -> asio::awaitable<Error> { co_return Error{}; };
    controller.OnDeviceRevoked = [](std::string) {};
    controller.OnTenantTransfer = ok;
    controller.OnBridgeMigration = ok;
    controller.OnRelayOpen = ok;
    controller.OnTransportMigration = ok;
    controller.OnTransportConfirm = ok;
    controller.OnTransportProofAck = ok;
  }

  // A fresh active grant, applied at a time inside its lifetime.
  void activate() {
    grants->RevokeAll();
    // Revocations are remembered: each round uses new identifiers.
    ++round;
    std::string g = grant;
    g.replace(g.find(R"("g")"), 3, "\"g" + std::to_string(round) + "\"");
    g.replace(g.find(R"("l")"), 3, "\"l" + std::to_string(round) + "\"");
    Bytes blob = issuer.Sign(AsBytes(g));
    std::string sig = encoding::Base64URL(std::span<const std::uint8_t>(blob.data() + blob.size() - 64, 64));
    if (!grants->Apply(g, sig, Time::Date(2020, 1, 1, 0, 1))) abort();
  }

  ssh::PrivateKey issuer = *ssh::PrivateKey::Generate();
  std::shared_ptr<access::Manager> grants;
  std::string grant;
  Controller controller;
  asio::io_context io;
  std::uint64_t round = 0;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

bool incoming(std::string_view type) {
  for (std::string_view t : {kDeviceRegistered, kDeviceResumed, kDeviceHeartbeatAck, kProtocolError, kHostHealthAck,
                             kAccessAuthorize, kAccessRevoke, kDeviceRevoke, kDeviceTenantTransfer, kHostBridgeMigrate,
                             kHostBridgeMigrationResult, kHostTailnetMigrate, kHostTransportMigrate,
                             kHostTransportConfirm, kHostTransportProofAck, kHostUpdateNotice, kHostRelayOpen}) {
    if (t == type) return true;
  }
  return false;
}

void checkDispatch(const Message& msg) {
  Fixture& f = fixture();
  f.activate();
  Error result = Errorf("not run");
  bool done = false;
  asio::co_spawn(
      f.io,
      [&]() -> asio::awaitable<void> {
        result = co_await f.controller.Handle(Context::Background(), msg);
        done = true;
      },
      asio::detached);
  f.io.restart();
  f.io.run();
  if (!done) abort();

  const std::string& type = msg.type;
  if (!incoming(type) && !Is(result, ErrNotForEnrolledHost)) abort();
  if (type == kHostTailnetMigrate) {
    const bool decodes = DecodePayload<TailnetMigration>(msg).ok();
    if (decodes != Is(result, persistent::ErrLegacyTransport)) abort();
  }
  const bool decodes = (type == kHostBridgeMigrate && DecodePayload<BridgeMigration>(msg).ok()) ||
                       (type == kDeviceTenantTransfer && DecodePayload<TenantTransfer>(msg).ok()) ||
                       (type == kDeviceRevoke && DecodePayload<DeviceRevoke>(msg).ok());
  if (decodes && f.grants->Current()) abort();
  if (type == kProtocolError || type == kDeviceRegistered || type == kDeviceHeartbeatAck ||
      type == kHostBridgeMigrationResult) {
    if (result || !f.grants->Current()) abort();
  }
  if (type == kAccessAuthorize && !result) {
    std::optional<access::Grant> g = f.grants->Current();
    if (!g || g->DeviceID != kDevice) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > kReadLimit) return 0;

  Message msg;
  if (json::Decode(text, msg)) return 0;
  const bool valid = !msg.Validate();

  checkPayload<Resume>(msg, valid);
  checkPayload<Heartbeat>(msg, valid);
  checkPayload<Health>(msg, valid);
  checkPayload<HealthAck>(msg, valid);
  checkPayload<Revoke>(msg, valid);
  checkPayload<DeviceRevoke>(msg, valid);
  checkPayload<TenantTransfer>(msg, valid);
  checkPayload<BridgeMigration>(msg, valid);
  checkPayload<BridgeMigrationResult>(msg, valid);
  checkPayload<TailnetMigration>(msg, valid);
  checkPayload<TransportMigration>(msg, valid);
  checkPayload<TransportMigrationResult>(msg, valid);
  checkPayload<UpdateNotice>(msg, valid);
  checkPayload<relay::Offer>(msg, valid);
  checkPayload<access::SignedGrant>(msg, valid);

  // The client hands the controller valid envelopes only.
  if (valid) checkDispatch(msg);
  return 0;
}
