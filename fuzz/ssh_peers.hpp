#pragma once
// What the SSH fuzz targets share besides the in-memory stream (pipe_stream.hpp): the fixed keys
// of both ends, and the split of a fuzz input into messages.
//
//   config.hostKey = fuzz::HostKey();
//   for (const Bytes& m : fuzz::SplitMessages(input, fuzz::EmptyMessages::kKeep)) ...
//
// An input is a sequence of messages, each a 2-byte big-endian length and that many bytes (a
// length past the end takes what is left).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/encoding.hpp"
#include "ssh/private_key.hpp"

namespace vexil::fuzz {

inline const ssh::PrivateKey& HostKey() {
  static ssh::PrivateKey k = *ssh::PrivateKey::FromSeed(Bytes(32, 7));
  return k;
}

inline const ssh::PrivateKey& UserKey() {
  static ssh::PrivateKey k = *ssh::PrivateKey::FromSeed(Bytes(32, 9));
  return k;
}

// kKeep: an empty message stays in the list (a target may give it a meaning of its own).
enum class EmptyMessages { kDrop, kKeep };

inline std::vector<Bytes> SplitMessages(std::span<const std::uint8_t> in, EmptyMessages empty) {
  std::vector<Bytes> out;
  while (in.size() >= 2) {
    const std::size_t n = std::min<std::size_t>((std::size_t{in[0]} << 8) | in[1], in.size() - 2);
    if (n > 0 || empty == EmptyMessages::kKeep) {
      out.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    }
    in = in.subspan(2 + n);
  }
  return out;
}

}  // namespace vexil::fuzz
