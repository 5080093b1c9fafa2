#pragma once
// The JSON envelope that both Bridge channels carry (the enrolled device channel and the Rescue
// control channel), one object per WebSocket text message:
//
//   {"correlation_id":"…","version":1,"type":"device.heartbeat","message_id":"…",
//    "sent_at":"2024-05-01T10:20:30.5Z","payload":{…}}
//
//   Result<Message> m = devicechannel::New("device.heartbeat", id, heartbeat, Time::Now());
//   Result<std::string> wire = json::Encode(*m);
//   ...
//   Message in;  Error err = json::Decode(text, in);                   // lenient
//   Result<relay::Offer> offer = devicechannel::DecodePayload<relay::Offer>(in);
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace vexil::devicechannel {

inline constexpr int kVersion = 1;

struct Message {
  std::string correlation_id;  // optional; New leaves it empty
  int version = 0;
  std::string type;
  std::string message_id;
  Time sent_at;
  json::RawValue payload;  // the payload's JSON text; empty: no payload

  // Checks the envelope: version 1, type, id and time present, and a known type name.
  Error Validate() const;
};

// The message types Validate accepts.
inline constexpr std::array<std::string_view, 22> kKnownTypes = {
    "device.register",
    "device.registered",
    "device.resume",
    "device.resumed",
    "device.heartbeat",
    "device.heartbeat_ack",
    "protocol.error",
    "host.health",
    "host.health_ack",
    "access.authorize",
    "access.revoke",
    "device.revoke",
    "device.tenant_transfer",
    "host.bridge_migrate",
    "host.bridge_migration_result",
    "host.tailnet_migrate",
    "host.transport_migrate",
    "host.transport_confirm",
    "host.transport_proof_ack",
    "device.transport_migration_result",
    "host.update_notice",
    "host.relay_open",
};

bool IsKnownType(std::string_view type);

namespace detail {
Result<Message> NewEnvelope(std::string_view type, std::string_view message_id, json::RawValue payload, Time sent_at);
Error PayloadError(std::string_view type, const Error& cause);
}  // namespace detail

// A message without payload. Type and id must be non-empty ("message type and id are
// required"); the type is not checked against kKnownTypes, so other channels can use their own.
// sent_at is kept as given (times are always UTC).
inline Result<Message> New(std::string_view type, std::string_view message_id, Time sent_at) {
  return detail::NewEnvelope(type, message_id, json::RawValue{}, sent_at);
}

// A message whose payload is the JSON encoding of `payload` (an encoding error is returned as
// is). A RawValue is taken verbatim (an empty one means no payload).
template <class T>
Result<Message> New(std::string_view type, std::string_view message_id, const T& payload, Time sent_at) {
  if (type.empty() || message_id.empty()) return detail::NewEnvelope(type, message_id, {}, sent_at);
  if constexpr (std::is_same_v<T, json::RawValue>) {
    return detail::NewEnvelope(type, message_id, payload, sent_at);
  } else {
    Result<std::string> text = json::Encode(payload);
    if (!text) return text.error();
    Result<json::RawValue> raw = json::RawValue::Parse(*text);
    if (!raw) return raw.error();
    return detail::NewEnvelope(type, message_id, std::move(*raw), sent_at);
  }
}

// Validates msg (its error is returned unchanged), then decodes the payload leniently into a new T;
// a decoding error reads "decode <type> payload: <cause>".
template <class T>
Result<T> DecodePayload(const Message& msg) {
  if (Error err = msg.Validate()) return err;
  T out{};
  if (Error err = json::Decode(msg.payload.Text(), out)) return detail::PayloadError(msg.type, err);
  return out;
}

}  // namespace vexil::devicechannel

template <>
inline constexpr auto vexil::json::kFields<vexil::devicechannel::Message> = vexil::json::Fields(
    vexil::json::Field("correlation_id", &vexil::devicechannel::Message::correlation_id, vexil::json::kOmitEmpty),
    vexil::json::Field("version", &vexil::devicechannel::Message::version),
    vexil::json::Field("type", &vexil::devicechannel::Message::type),
    vexil::json::Field("message_id", &vexil::devicechannel::Message::message_id),
    vexil::json::Field("sent_at", &vexil::devicechannel::Message::sent_at),
    vexil::json::Field("payload", &vexil::devicechannel::Message::payload, vexil::json::kOmitEmpty));
