// libFuzzer target: the JSON envelope of the Bridge channels and the payloads decoded from it,
// as the device channel and the Rescue control channel read them.
//
// The whole input is one WebSocket text message. Checks:
//   - An envelope DecodeStrict accepts, Decode accepts too, with the same value.
//   - Validate never crashes, and passes exactly for version 1 with a known type, an id and a
//     time; a decoded envelope encodes (when its time lies in years 0..9999) to text that
//     decodes to the same envelope (strictly too when the input was strictly valid).
//   - Each payload type ("host.relay_open" offer; "rescue.resume", "rescue.resumed" and
//     "rescue.heartbeat" records): DecodePayload succeeds only on a valid envelope, and a decoded
//     payload wrapped again with New survives encoding and decoding unchanged.
//   - The Rescue channel's own envelope rule (version 1, an id and a time; any type) and its
//     dispatch on type never crash.
// The Rescue channel's records mirror those of host/rescue_relay.cpp (which keeps them private);
// "access.authorize" is the grant_decode target's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "devicechannel/message.hpp"
#include "host/rescue_relay.hpp"
#include "relay/relay.hpp"

namespace {

using namespace vexil;

struct Resume {
  std::string session_id;
  std::string host_ssh_public_key;
};
struct SessionRef {
  std::string session_id;
};

}  // namespace

template <>
inline constexpr auto vexil::json::kFields<Resume> = vexil::json::Fields(
    vexil::json::Field("session_id", &Resume::session_id),
    vexil::json::Field("host_ssh_public_key", &Resume::host_ssh_public_key));
template <>
inline constexpr auto vexil::json::kFields<SessionRef> =
    vexil::json::Fields(vexil::json::Field("session_id", &SessionRef::session_id));

namespace {

bool inRange(Time t) { return t.Year() >= 0 && t.Year() <= 9999; }

bool same(const devicechannel::Message& a, const devicechannel::Message& b) {
  return a.correlation_id == b.correlation_id && a.version == b.version && a.type == b.type &&
         a.message_id == b.message_id && a.sent_at == b.sent_at && a.payload == b.payload;
}

bool same(const relay::Offer& a, const relay::Offer& b) {
  return a.connection_id == b.connection_id && a.ticket == b.ticket && a.expires_at == b.expires_at;
}
bool same(const Resume& a, const Resume& b) {
  return a.session_id == b.session_id && a.host_ssh_public_key == b.host_ssh_public_key;
}
bool same(const SessionRef& a, const SessionRef& b) { return a.session_id == b.session_id; }

bool timesInRange(const relay::Offer& o) { return inRange(o.expires_at); }
template <class T>
bool timesInRange(const T&) {
  return true;
}

// DecodePayload<T> on msg; a decoded payload must come from a valid envelope and survive New,
// Encode, Decode and DecodePayload unchanged.
template <class T>
void checkPayload(const devicechannel::Message& msg, bool valid) {
  Result<T> payload = devicechannel::DecodePayload<T>(msg);
  if (!payload) return;
  if (!valid) abort();
  if (!timesInRange(*payload) || !inRange(msg.sent_at)) return;
  Result<devicechannel::Message> again = devicechannel::New(msg.type, msg.message_id, *payload, msg.sent_at);
  if (!again) abort();
  Result<std::string> wire = json::Encode(*again);
  if (!wire) abort();
  devicechannel::Message back;
  if (json::Decode(*wire, back) || !same(back, *again)) abort();
  Result<T> payloadBack = devicechannel::DecodePayload<T>(back);
  if (!payloadBack || !same(*payloadBack, *payload)) abort();
}

// The Rescue channel's reading of one envelope: its own envelope rule, then the type.
void rescueDispatch(const devicechannel::Message& msg) {
  if (msg.version != devicechannel::kVersion || msg.message_id.empty() || msg.sent_at.IsZero()) return;
  if (msg.type == host::kRescueResumed) {
    SessionRef resumed;
    (void)json::Decode(msg.payload.Text(), resumed);
  } else if (msg.type == host::kHostRelayOpen) {
    Result<relay::Offer> offer = devicechannel::DecodePayload<relay::Offer>(msg);
    if (offer && msg.Validate()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.size() > host::kRescueMessageLimit) return 0;

  devicechannel::Message lenient;
  const bool lenientOK = !json::Decode(text, lenient);
  devicechannel::Message strict;
  const bool strictOK = !json::DecodeStrict(text, strict);
  if (strictOK && (!lenientOK || !same(strict, lenient))) abort();
  if (!lenientOK) return 0;

  const bool valid = !lenient.Validate();
  const bool expected = lenient.version == devicechannel::kVersion && !lenient.type.empty() &&
                        !lenient.message_id.empty() && !lenient.sent_at.IsZero() &&
                        devicechannel::IsKnownType(lenient.type);
  if (valid != expected) abort();

  if (inRange(lenient.sent_at)) {
    Result<std::string> wire = json::Encode(lenient);
    if (!wire) abort();
    devicechannel::Message again;
    if (json::Decode(*wire, again) || !same(again, lenient)) abort();
    // The payload is kept verbatim, duplicate keys included: only a strictly valid envelope is
    // strictly valid again.
    if (strictOK && (json::DecodeStrict(*wire, again) || !same(again, lenient))) abort();
  }

  checkPayload<relay::Offer>(lenient, valid);
  checkPayload<Resume>(lenient, valid);
  checkPayload<SessionRef>(lenient, valid);
  rescueDispatch(lenient);
  return 0;
}
