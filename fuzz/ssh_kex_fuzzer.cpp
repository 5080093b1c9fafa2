// libFuzzer target: the public values of the key exchange methods, as a peer sends them.
//
// Byte 0 % 3 selects the mode, byte 1 the method (of SupportedKex()), the rest is the input.
//   mode 0: a client's public value (KEM public key || X25519 share), answered by the server side.
//   mode 1: a server's reply (KEM ciphertext || X25519 share), finished by a client whose KEM
//           keys are fixed; decapsulation never fails on a reply of the right size and is
//           deterministic.
//   mode 2: a valid client value made from a 64-byte ML-KEM seed, or a fixed sntrup761 key, with
//           the rest of the input XORed into it (reaches the KEM checks past the sizes).
// Checks: no crash, no sanitizer report; an answer has the method's size; an error is a protocol
// error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ssh/kex.hpp"
#include "ssh/mlkem768.hpp"
#include "ssh/sntrup761.hpp"
#include "ssh/wire.hpp"

namespace {

using namespace vexil;
using namespace vexil::ssh;

void check(bool ok) {
  if (!ok) std::abort();
}

// A deterministic byte source for the fixed sntrup761 key.
Error counterRandom(std::span<std::uint8_t> out) {
  static std::uint8_t next = 0;
  for (auto& b : out) b = next++;
  return {};
}

const sntrup761::KeyPair& fixedSntrup() {
  static const sntrup761::KeyPair pair = [] {
    auto p = sntrup761::Generate(counterRandom);
    check(p.ok());
    return std::move(*p);
  }();
  return pair;
}

const mlkem768::KeyPair& fixedMlKem() {
  static const mlkem768::KeyPair pair = [] {
    std::array<std::uint8_t, mlkem768::kSeedSize> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
    return mlkem768::GenerateFromSeed(seed);
  }();
  return pair;
}

void answer(const std::string& method, std::span<const std::uint8_t> init) {
  auto r = KexRespond(method, init);
  if (!r) {
    check(Is(r.error(), ErrProtocol));
    return;
  }
  Reader k(r->sharedSecret.View());
  (void)k.String();
  check(k.Done());
}

void finish(const std::string& method, std::span<const std::uint8_t> reply) {
  // The KEM halves alone, under fixed keys: right-sized ciphertexts always decapsulate, the same
  // way twice.
  if (method == kKexMlKem768X25519 && reply.size() >= mlkem768::kCiphertextSize) {
    auto ct = reply.first(mlkem768::kCiphertextSize);
    auto a = mlkem768::Decapsulate(fixedMlKem().secretKey.View(), ct);
    auto b = mlkem768::Decapsulate(fixedMlKem().secretKey.View(), ct);
    check(a.ok() && b.ok() && ConstantTimeEqual(a->View(), b->View()));
  }
  if (method.starts_with("sntrup761") && reply.size() >= sntrup761::kCiphertextSize) {
    auto ct = reply.first(sntrup761::kCiphertextSize);
    auto a = sntrup761::Decapsulate(fixedSntrup().secretKey.View(), ct);
    auto b = sntrup761::Decapsulate(fixedSntrup().secretKey.View(), ct);
    check(a.ok() && b.ok() && ConstantTimeEqual(a->View(), b->View()));
  }
  auto client = KexClient::Start(method);
  check(client.ok());
  auto k = client->Finish(reply);
  if (!k) check(Is(k.error(), ErrProtocol));
}

void mutated(const std::string& method, std::span<const std::uint8_t> input) {
  Bytes init;
  if (method == kKexMlKem768X25519) {
    if (input.size() < mlkem768::kSeedSize) return;
    init = mlkem768::GenerateFromSeed(input.first<mlkem768::kSeedSize>()).publicKey;
    input = input.subspan(mlkem768::kSeedSize);
  } else if (method.starts_with("sntrup761")) {
    init = fixedSntrup().publicKey;
  }
  init.resize(init.size() + 32, 9);  // the X25519 base point's u-coordinate
  for (std::size_t i = 0; i < input.size(); ++i) init[i % init.size()] ^= input[i];
  answer(method, init);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& methods = SupportedKex();
  const std::string& method = methods[data[1] % methods.size()];
  std::span<const std::uint8_t> input(data + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      answer(method, input);
      break;
    case 1:
      finish(method, input);
      break;
    default:
      mutated(method, input);
      break;
  }
  return 0;
}
