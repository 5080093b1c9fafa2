#pragma once
// The helper's message protocol with its controller: one JSON value per message on standard input
// and output. The helper writes each message followed by a line feed.
//
//   Message m = ...;                                  // from a MessageReader
//   Result<Start> start = Decode<Start>(m);           // envelope check, then the payload
//   Result<std::string> line = EncodeLine(ready);     // "{...}\n"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace vexil::techhelper {

inline constexpr int kProtocolVersion = 1;

// Message types.
inline constexpr std::string_view kTypeStart = "start";
inline constexpr std::string_view kTypeReady = "ready";
inline constexpr std::string_view kTypeTicketRequest = "relay_ticket_request";
inline constexpr std::string_view kTypeTicket = "relay_ticket";
inline constexpr std::string_view kTypeRenew = "renew_grant";
inline constexpr std::string_view kTypeDisconnect = "disconnect";

inline constexpr std::string_view kTransportRelay = "relay-v1";
inline constexpr std::string_view kTransportLegacy = "tailscale-v1";
// The name the helper gives the relayed device.
inline constexpr std::string_view kDeviceAddress = "vexil-relay";
inline constexpr std::string_view kDefaultLocalAddress = "127.0.0.1:0";

// Input is read in pieces of this size.
inline constexpr std::size_t kReadBufferSize = 4096;
// One input message may not be longer than this (a controller's messages are small).
inline constexpr std::size_t kMaxMessageSize = 1 << 20;

inline const Error ErrInvalidEnvelope = NewSentinel("invalid transport-helper envelope");
inline const Error ErrMessageTooLarge = NewSentinel("transport-helper message too large");
// The orderly end of the input, and an end in the middle of a value.
inline const Error ErrEOF = NewSentinel("EOF");
inline const Error ErrUnexpectedEOF = NewSentinel("unexpected EOF");

struct Message {
  int version = 0;
  std::string type;
  std::string request_id;
  json::RawValue payload;  // omitted when empty
};

struct Start {
  std::string transport;
  std::string bridge_url;
  std::string hostname;
  std::string state_parent;
  std::string tailnet_auth_key;
  std::string device_address;
  std::string local_address;
  Time grant_expires_at;
};

struct Ready {
  std::string local_address;
  std::string device_address;
};

struct RelayTicket {
  std::string connection_id;
  std::string ticket;
  Time expires_at;
};

struct Renew {
  Time grant_expires_at;
};

// An empty payload object, {}.
struct Empty {};

// Checks the envelope (version 1, non-empty request id: ErrInvalidEnvelope), then decodes the
// payload leniently; a payload error reads "decode <type>: <cause>".
template <class T>
Result<T> Decode(const Message& m) {
  if (m.version != kProtocolVersion || m.request_id.empty()) return ErrInvalidEnvelope;
  T out{};
  if (Error err = json::Decode(m.payload.Text(), out)) return Errorf("decode %s: %w", m.type, err);
  return out;
}

// A message with the given payload record, encoded as one line (compact JSON and a line feed).
template <class T>
Result<std::string> EncodeLine(std::string_view type, std::string_view request_id, const T& payload);
Result<std::string> EncodeLine(const Message& m);

// Splits a byte stream into JSON values separated by any white space, as a streaming JSON decoder
// does, and decodes each into a Message. Values longer than kMaxMessageSize are refused.
class MessageReader {
 public:
  explicit MessageReader(std::size_t maxValue = kMaxMessageSize) : maxValue_(maxValue) {}

  // Adds input.
  void Feed(std::string_view bytes);
  // Marks the end of the input.
  void FeedEOF() { eof_ = true; }

  // The next message once a whole value is buffered; nullopt while more input is needed. At the
  // end of the input: ErrEOF, or ErrUnexpectedEOF inside a value. A syntax or decoding error is
  // returned once found, and again on every later call.
  Result<std::optional<Message>> Next();
  // The same for the bare text of the next JSON value.
  Result<std::optional<std::string>> NextValue();

 private:
  // The length of the complete value at the start of buf_ (leading white space already dropped),
  // 0 when more input is needed; an error for input that cannot start a value.
  Result<std::size_t> valueLength();
  Error fail(Error err);

  std::size_t maxValue_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of the current value already scanned
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  bool eof_ = false;
  Error failed_;
};

}  // namespace vexil::techhelper

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::Message> = vexil::json::Fields(
    vexil::json::Field("version", &vexil::techhelper::Message::version),
    vexil::json::Field("type", &vexil::techhelper::Message::type),
    vexil::json::Field("request_id", &vexil::techhelper::Message::request_id),
    vexil::json::Field("payload", &vexil::techhelper::Message::payload, vexil::json::kOmitEmpty));

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::Start> = vexil::json::Fields(
    vexil::json::Field("transport", &vexil::techhelper::Start::transport, vexil::json::kOmitEmpty),
    vexil::json::Field("bridge_url", &vexil::techhelper::Start::bridge_url, vexil::json::kOmitEmpty),
    vexil::json::Field("hostname", &vexil::techhelper::Start::hostname),
    vexil::json::Field("state_parent", &vexil::techhelper::Start::state_parent, vexil::json::kOmitEmpty),
    vexil::json::Field("tailnet_auth_key", &vexil::techhelper::Start::tailnet_auth_key),
    vexil::json::Field("device_address", &vexil::techhelper::Start::device_address),
    vexil::json::Field("local_address", &vexil::techhelper::Start::local_address, vexil::json::kOmitEmpty),
    vexil::json::Field("grant_expires_at", &vexil::techhelper::Start::grant_expires_at));

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::Ready> = vexil::json::Fields(
    vexil::json::Field("local_address", &vexil::techhelper::Ready::local_address),
    vexil::json::Field("device_address", &vexil::techhelper::Ready::device_address));

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::RelayTicket> = vexil::json::Fields(
    vexil::json::Field("connection_id", &vexil::techhelper::RelayTicket::connection_id),
    vexil::json::Field("ticket", &vexil::techhelper::RelayTicket::ticket),
    vexil::json::Field("expires_at", &vexil::techhelper::RelayTicket::expires_at));

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::Renew> =
    vexil::json::Fields(vexil::json::Field("grant_expires_at", &vexil::techhelper::Renew::grant_expires_at));

template <>
inline constexpr auto vexil::json::kFields<vexil::techhelper::Empty> = vexil::json::Fields();

template <class T>
vexil::Result<std::string> vexil::techhelper::EncodeLine(std::string_view type, std::string_view request_id,
                                                         const T& payload) {
  Result<std::string> body = json::Encode(payload);
  if (!body) return body.error();
  Result<json::RawValue> raw = json::RawValue::Parse(*body);
  if (!raw) return raw.error();
  Message m{kProtocolVersion, std::string(type), std::string(request_id), std::move(*raw)};
  return EncodeLine(m);
}
