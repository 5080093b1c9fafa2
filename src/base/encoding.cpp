#include "base/encoding.hpp"

#include <array>

namespace vexil::encoding {

namespace {
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Error illegalAt(std::size_t offset) {
  return Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

// Go's decoder semantics: CR and LF are skipped anywhere; offsets count input bytes.
Result<Bytes> decode(std::string_view text, std::string_view alphabet, bool pad) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int quantum = 0;       // sextets in the current group
  std::size_t si = 0;
  auto skipNewlines = [&] {
    while (si < text.size() && (text[si] == '\r' || text[si] == '\n')) ++si;
  };
  while (true) {
    skipNewlines();
    if (si >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[si]);
    if (c == '=') {
      if (!pad) return illegalAt(si);
      // Padding is valid only after 2 or 3 sextets and must complete the group.
      std::size_t padStart = si;
      if (quantum < 2) return illegalAt(padStart);
      ++si;
      if (quantum == 2) {
        skipNewlines();
        if (si >= text.size()) return illegalAt(text.size());
        if (text[si] != '=') return illegalAt(si);
        ++si;
      }
      skipNewlines();
      if (si < text.size()) return illegalAt(si);
      if (quantum == 2) {
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
      } else {
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
      }
      return out;
    }
    int v = table[c];
    if (v < 0) return illegalAt(si);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++si;
    if (++quantum == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      quantum = 0;
    }
  }
  if (quantum == 0) return out;
  // As Go reports it: the offset where the incomplete group began.
  if (pad || quantum == 1) return illegalAt(text.size() - static_cast<std::size_t>(quantum));
  if (quantum == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}
}  // namespace

std::string Base64Std(std::span<const std::uint8_t> data) { return encode(data, kStdAlphabet, true); }
std::string Base64StdRaw(std::span<const std::uint8_t> data) { return encode(data, kStdAlphabet, false); }
std::string Base64URL(std::span<const std::uint8_t> data) { return encode(data, kURLAlphabet, false); }

Result<Bytes> DecodeBase64Std(std::string_view text) { return decode(text, kStdAlphabet, true); }
Result<Bytes> DecodeBase64StdRaw(std::string_view text) { return decode(text, kStdAlphabet, false); }
Result<Bytes> DecodeBase64URL(std::string_view text) { return decode(text, kURLAlphabet, false); }

std::string Hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Bytes> DecodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      return Errorf("encoding/hex: invalid byte: %s", Quote(std::string_view(&bad, 1)));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace vexil::encoding
