#pragma once
// The binary packet protocol (RFC 4253 section 6) and its ciphers and MACs:
// chacha20-poly1305@openssh.com, aes256-gcm@openssh.com, aes128-gcm@openssh.com (RFC 5647),
// aes256-ctr and aes128-ctr (RFC 4344) with hmac-sha2-256/512 and their -etm@openssh.com forms,
// and the initial "none".
//
//   PacketEncoder enc;                      // starts with "none"
//   enc.Encode(payload, out);               // appends one packet to out
//   PacketDecoder dec;
//   dec.Append(bytes);                      // or WritableTail + Commit when reading a socket
//   auto p = dec.Next();                    // Result<optional<Packet>>: nullopt = need more bytes
//
// Every length from the peer is checked before use: a packet_length above kMaxPacketLength,
// lengths that do not fit the cipher's block size and bad padding lengths fail with ErrProtocol;
// a failed MAC or tag fails with ErrMacMismatch. The decoder's buffer never grows beyond one
// maximal packet plus one read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/error.hpp"

namespace vexil::ssh {

// The largest channel data packet we accept and send (and advertise as channel max packet).
inline constexpr std::size_t kMaxChannelPacket = 256 * 1024;
// The largest packet_length we accept: a maximal channel data packet with its message header,
// padding and room to spare. Bigger packets end the connection.
inline constexpr std::size_t kMaxPacketLength = kMaxChannelPacket + 1024;

inline const Error ErrMacMismatch = NewSentinel("ssh: message authentication code did not verify");
inline const Error ErrPacketTooLarge = NewSentinel("ssh: packet too large");

inline constexpr std::string_view kCipherChaCha20Poly1305 = "chacha20-poly1305@openssh.com";
inline constexpr std::string_view kCipherAes256Gcm = "aes256-gcm@openssh.com";
inline constexpr std::string_view kCipherAes128Gcm = "aes128-gcm@openssh.com";
inline constexpr std::string_view kCipherAes256Ctr = "aes256-ctr";
inline constexpr std::string_view kCipherAes128Ctr = "aes128-ctr";
inline constexpr std::string_view kMacHmacSha256Etm = "hmac-sha2-256-etm@openssh.com";
inline constexpr std::string_view kMacHmacSha512Etm = "hmac-sha2-512-etm@openssh.com";
inline constexpr std::string_view kMacHmacSha256 = "hmac-sha2-256";
inline constexpr std::string_view kMacHmacSha512 = "hmac-sha2-512";

struct CipherSpec {
  std::string_view name;
  std::size_t keySize;
  std::size_t ivSize;
  bool aead;  // carries its own authentication; the negotiated MAC is not used
};

struct MacSpec {
  std::string_view name;
  std::size_t keySize;
  std::size_t size;
  bool etm;  // encrypt-then-MAC
};

// Our algorithms in preference order.
const std::vector<std::string>& SupportedCiphers();
const std::vector<std::string>& SupportedMacs();
const CipherSpec* FindCipher(std::string_view name);
const MacSpec* FindMac(std::string_view name);

// Keys for one direction, derived by the key exchange.
struct DirectionKeys {
  SecretBytes iv;
  SecretBytes key;
  SecretBytes macKey;
};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  virtual std::size_t BlockSize() const = 0;
  // True when the 4-byte length field counts towards block alignment (unauthenticated length
  // encryption: "none" and the CTR ciphers without -etm).
  virtual bool LengthAligned() const = 0;
  virtual std::size_t MacSize() const = 0;
  // Bytes needed at the front of a packet to learn its length.
  virtual std::size_t HeaderSize() const { return 4; }
  // Encrypts the framed packet `packet` (length, padding length, payload, padding) in place and
  // appends the MAC or tag to `mac` (MacSize bytes).
  virtual Error Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> mac) = 0;
  // packet_length from the first HeaderSize() bytes (which may be decrypted in place).
  virtual Result<std::uint32_t> Length(std::uint32_t seq, std::span<std::uint8_t> header) = 0;
  // Checks and decrypts the whole packet (4 + packet_length bytes, header already passed to
  // Length) in place; `mac` is the MAC or tag that followed it.
  virtual Error Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> mac) = 0;
};

// The "none" cipher of the initial key exchange.
std::unique_ptr<PacketCipher> NewNoneCipher();
// A cipher for one direction. `mac` is ignored (may be null) for AEAD ciphers. `encrypt`
// selects sealing (true) or opening.
Result<std::unique_ptr<PacketCipher>> NewPacketCipher(const CipherSpec& cipher, const MacSpec* mac,
                                                      DirectionKeys keys, bool encrypt);

class PacketEncoder {
 public:
  PacketEncoder();
  // Appends one packet carrying payload to out; advances the sequence number.
  Error Encode(std::span<const std::uint8_t> payload, Bytes& out);
  void SetCipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  std::uint32_t Sequence() const { return seq_; }
  void ResetSequence() { seq_ = 0; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
};

struct Packet {
  Bytes payload;
  std::uint32_t seq = 0;
  std::size_t wireSize = 0;  // bytes the packet took on the wire
};

class PacketDecoder {
 public:
  explicit PacketDecoder(std::size_t maxPacketLength = kMaxPacketLength);

  // The next complete packet; nullopt when more input is needed. After an error the decoder is
  // unusable.
  Result<std::optional<Packet>> Next();

  // Input: either Append, or WritableTail (room for at least `want` bytes) followed by Commit
  // of the bytes actually written there.
  void Append(std::span<const std::uint8_t> data);
  std::span<std::uint8_t> WritableTail(std::size_t want);
  void Commit(std::size_t n) { end_ += n; }

  // Bytes received but not yet decoded (the version exchange reads its line from here).
  std::span<const std::uint8_t> Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void Consume(std::size_t n) { start_ += n; }

  void SetCipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  std::uint32_t Sequence() const { return seq_; }
  void ResetSequence() { seq_ = 0; }

 private:
  void compact();
  std::unique_ptr<PacketCipher> cipher_;
  std::size_t maxPacketLength_;
  Bytes buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<std::uint32_t> pendingLength_;  // header already processed
  std::uint32_t seq_ = 0;
};

}  // namespace vexil::ssh
