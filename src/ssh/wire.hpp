#pragma once
// SSH wire encoding (RFC 4251 section 5): a writer that appends the data types to a byte
// vector and a bounds-checked reader over untrusted bytes, plus the message numbers.
//
//   Writer w;
//   w.Byte(kMsgChannelData).Uint32(remoteId).String(data);
//   Reader r(payload);
//   auto type = r.Byte(); auto id = r.Uint32(); auto data = r.String();
//   if (!r.Ok() || !r.Done()) return protocolError(...);
//
// A Reader that runs past its end marks itself failed and returns empty values from then on,
// so a parser checks Ok() once after reading all fields. Integers in fixed places (packet
// headers, sequence numbers) go through base's bigendian helpers, which this header brings.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/big_endian.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::ssh {

// Message numbers (RFC 4250 section 4.1, RFC 8308, RFC 5656).
enum MessageType : std::uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPkOk = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Disconnect reason codes (RFC 4250 section 4.2.2).
enum DisconnectReason : std::uint32_t {
  kDisconnectHostNotAllowedToConnect = 1,
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectProtocolVersionNotSupported = 8,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectConnectionLost = 10,
  kDisconnectByApplication = 11,
  kDisconnectTooManyConnections = 12,
  kDisconnectAuthCancelledByUser = 13,
  kDisconnectNoMoreAuthMethodsAvailable = 14,
};

// Channel open failure reason codes (RFC 4254 section 5.1).
enum ChannelOpenFailureReason : std::uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  Writer& Byte(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& Bool(bool v) { return Byte(v ? 1 : 0); }
  Writer& Uint32(std::uint32_t v);
  Writer& Uint64(std::uint64_t v);
  Writer& String(std::span<const std::uint8_t> v);
  Writer& String(std::string_view v) { return String(AsBytes(v)); }
  // A name-list: names joined with commas.
  Writer& NameList(const std::vector<std::string>& names);
  // An mpint from an unsigned big-endian magnitude (leading zeros dropped, a zero byte added
  // when the top bit is set).
  Writer& MpintUnsigned(std::span<const std::uint8_t> magnitude);
  Writer& Raw(std::span<const std::uint8_t> v);

  const Bytes& Data() const { return out_; }
  Bytes& Data() { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t Byte();
  bool Bool() { return Byte() != 0; }
  std::uint32_t Uint32();
  std::uint64_t Uint64();
  // The bytes of a string, a view into the input.
  std::span<const std::uint8_t> String();
  std::string_view StringText() { return AsText(String()); }
  // A name-list split at commas. Empty names (",," or a trailing comma) fail the reader.
  std::vector<std::string> NameList();
  // Everything left.
  std::span<const std::uint8_t> Rest();

  bool Ok() const { return ok_; }
  bool Done() const { return ok_ && in_.empty(); }
  std::size_t Remaining() const { return in_.size(); }
  void Fail() {
    ok_ = false;
    in_ = {};
  }

 private:
  std::span<const std::uint8_t> in_;
  bool ok_ = true;
};

// Splits "a,b,c" into names; empty names are refused (nullopt-like: ok=false).
bool SplitNameList(std::string_view text, std::vector<std::string>& out);
std::string JoinNameList(const std::vector<std::string>& names);

// Errors of the protocol engine.
inline const Error ErrProtocol = NewSentinel("ssh: protocol error");
inline const Error ErrConnectionClosed = NewSentinel("ssh: connection closed");
// The byte stream under the connection ended or failed (end of stream, reset, ...).
inline const Error ErrConnectionLost = NewSentinel("ssh: connection lost");

// The peer sent a disconnect message; the error text carries its reason and description.
inline const Error ErrPeerDisconnected = NewSentinel("ssh: disconnected by peer");

}  // namespace vexil::ssh
