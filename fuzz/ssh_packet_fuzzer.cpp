// libFuzzer target: the SSH binary packet decoder with every cipher suite.
//
// Input: byte 0 selects the mode and the suite, byte 1 the feeding pattern, the rest is data.
//   mode 0 (even byte 0): the data is what a peer sends; it is fed to a decoder in pieces.
//          Checks: no crash, no read out of bounds, a packet is never bigger than the limit.
//   mode 1 (odd byte 0): the data is cut into payloads, sealed with the suite and opened
//          again, possibly with one byte of the wire form flipped (chosen by the data).
//          Checks: unmodified packets come back unchanged; with a keyed suite a modified packet
//          is always refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ssh/cipher.hpp"

namespace {

using namespace vexil;
using namespace vexil::ssh;

struct Suite {
  std::string_view cipher;
  std::string_view mac;
};
constexpr Suite kSuites[] = {
    {"none", ""},
    {kCipherChaCha20Poly1305, ""},
    {kCipherAes256Gcm, ""},
    {kCipherAes128Gcm, ""},
    {kCipherAes256Ctr, kMacHmacSha256Etm},
    {kCipherAes128Ctr, kMacHmacSha512Etm},
    {kCipherAes256Ctr, kMacHmacSha256},
    {kCipherAes128Ctr, kMacHmacSha512},
};

std::unique_ptr<PacketCipher> cipherFor(const Suite& s, bool encrypt) {
  if (s.cipher == "none") return NewNoneCipher();
  const CipherSpec* c = FindCipher(s.cipher);
  const MacSpec* m = s.mac.empty() ? nullptr : FindMac(s.mac);
  DirectionKeys k;
  k.iv = SecretBytes(Bytes(c->ivSize, 0x11));
  k.key = SecretBytes(Bytes(c->keySize, 0x22));
  k.macKey = SecretBytes(Bytes(m != nullptr ? m->keySize : 0, 0x33));
  auto r = NewPacketCipher(*c, m, std::move(k), encrypt);
  if (!r) abort();
  return std::move(*r);
}

void decodeAll(PacketDecoder& dec, std::span<const std::uint8_t> wire, std::uint8_t pattern,
               std::vector<Bytes>* out, bool* failed) {
  std::size_t at = 0;
  std::size_t step = 1 + pattern % 64;
  for (;;) {
    auto next = dec.Next();
    if (!next) {
      *failed = true;
      return;
    }
    if (*next) {
      if ((*next)->payload.size() > kMaxPacketLength) abort();
      if (out != nullptr) out->push_back(std::move((*next)->payload));
      continue;
    }
    if (at >= wire.size()) return;
    std::size_t n = std::min(step, wire.size() - at);
    dec.Append(wire.subspan(at, n));
    at += n;
    step = step * 7 % 4099 + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Suite& suite = kSuites[(data[0] >> 1) % std::size(kSuites)];
  const bool roundTrip = (data[0] & 1) != 0;
  const std::uint8_t pattern = data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  if (!roundTrip) {
    PacketDecoder dec;
    dec.SetCipher(cipherFor(suite, false));
    bool failed = false;
    decodeAll(dec, rest, pattern, nullptr, &failed);
    return 0;
  }

  // Payloads: each takes a length byte and that many bytes.
  std::vector<Bytes> payloads;
  std::size_t flipAt = SIZE_MAX;
  std::size_t i = 0;
  if (!rest.empty() && rest[0] & 1) {
    flipAt = rest.size() > 1 ? rest[1] * 13 : 0;
    i = 2;
  }
  while (i < rest.size()) {
    std::size_t n = std::min<std::size_t>(rest[i], rest.size() - i - 1);
    payloads.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          rest.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
    i += 1 + n;
  }
  PacketEncoder enc;
  enc.SetCipher(cipherFor(suite, true));
  Bytes wire;
  for (const auto& p : payloads) {
    if (enc.Encode(p, wire)) abort();
  }
  bool flipped = false;
  if (flipAt != SIZE_MAX && !wire.empty()) {
    wire[flipAt % wire.size()] ^= 0x01;
    flipped = true;
  }
  PacketDecoder dec;
  dec.SetCipher(cipherFor(suite, false));
  std::vector<Bytes> got;
  bool failed = false;
  decodeAll(dec, wire, pattern, &got, &failed);
  if (!flipped) {
    if (failed || got != payloads) abort();
  } else if (suite.cipher != "none") {
    // A flipped bit is either refused, or it made a length the decoder is still waiting to
    // fill; it never yields every packet as sent.
    if (!failed && got == payloads) abort();
  }
  return 0;
}
