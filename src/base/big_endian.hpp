#pragma once
// Big-endian (network order) integers in byte buffers, as Go's binary.BigEndian: the one place
// that shifts bytes for the wire formats (SSH, SFTP, capsules, key blobs).
//
//   std::uint8_t header[4];
//   bigendian::PutUint32(header, length);
//   std::uint32_t n = bigendian::Uint32(header);
//   bigendian::AppendUint32(out, static_cast<std::uint32_t>(blob.size()));
//
// Put/Get work on raw pointers to at least 4 (8) bytes; bounds are the caller's to check.
// Byte buffers of char (std::string) and std::uint8_t are both accepted.
#include <concepts>
#include <cstddef>
#include <cstdint>

namespace vexil::bigendian {

template <class B>
concept Byte = std::same_as<B, std::uint8_t> || std::same_as<B, char> || std::same_as<B, unsigned char>;

template <Byte B>
constexpr void PutUint32(B* p, std::uint32_t v) {
  p[0] = static_cast<B>(v >> 24);
  p[1] = static_cast<B>(v >> 16);
  p[2] = static_cast<B>(v >> 8);
  p[3] = static_cast<B>(v);
}

template <Byte B>
constexpr void PutUint64(B* p, std::uint64_t v) {
  PutUint32(p, static_cast<std::uint32_t>(v >> 32));
  PutUint32(p + 4, static_cast<std::uint32_t>(v));
}

template <Byte B>
constexpr std::uint32_t Uint32(const B* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

template <Byte B>
constexpr std::uint64_t Uint64(const B* p) {
  return (std::uint64_t{Uint32(p)} << 32) | Uint32(p + 4);
}

// Appends the four bytes of v to a byte container (std::vector<std::uint8_t>, std::string).
template <class Container>
void AppendUint32(Container& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  PutUint32(out.data() + at, v);
}

template <class Container>
void AppendUint64(Container& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  PutUint64(out.data() + at, v);
}

}  // namespace vexil::bigendian
