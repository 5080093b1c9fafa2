#pragma once
// Byte encodings: base64 (standard with padding, URL-safe without padding), hex.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vexil {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace encoding {

// RFC 4648 section 4, with padding.
std::string Base64Std(std::span<const std::uint8_t> data);
// RFC 4648 section 4, without padding.
std::string Base64StdRaw(std::span<const std::uint8_t> data);
// RFC 4648 section 5, without padding.
std::string Base64URL(std::span<const std::uint8_t> data);

// Strict decoders in the manner of Go's encoding/base64: the padded form requires correct
// padding, the raw forms refuse "=". Non-zero trailing bits are accepted here (as Go's are);
// callers that need a canonical spelling re-encode and compare. Carriage returns and line
// feeds are skipped, as Go's decoder does.
Result<Bytes> DecodeBase64Std(std::string_view text);
Result<Bytes> DecodeBase64StdRaw(std::string_view text);
Result<Bytes> DecodeBase64URL(std::string_view text);

std::string Hex(std::span<const std::uint8_t> data);         // lower case
Result<Bytes> DecodeHex(std::string_view text);              // either case

}  // namespace encoding
}  // namespace vexil
