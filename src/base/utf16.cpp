#include "base/utf16.hpp"

namespace vexil::encoding {

namespace {

// Decodes one UTF-8 sequence at text[i]; invalid or truncated sequences give U+FFFD and advance
// by one byte, as Go's range over a string does.
char32_t nextRune(std::string_view text, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

}  // namespace

Bytes Utf16LE(std::string_view text) {
  Bytes units;
  units.reserve(text.size() * 2);
  auto put = [&](char16_t u) {
    units.push_back(static_cast<std::uint8_t>(u & 0xFF));
    units.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t r = nextRune(text, i);
    if (r >= 0x10000) {
      r -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (r >> 10)));
      put(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      put(static_cast<char16_t>(r));
    }
  }
  return units;
}

}  // namespace vexil::encoding
