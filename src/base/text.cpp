#include "base/text.hpp"

#include <array>

namespace vexil {

namespace {

// The UTF-8 forms of the white-space runes beyond ASCII. Each begins with a lead byte, so a
// match at either end of a text is the rune a UTF-8 decoder reads there.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space rune at the start (or the end) of s, or 0.
std::size_t spaceRune(std::string_view s, bool atEnd) {
  if (s.empty()) return 0;
  if (isASCIISpace(atEnd ? s.back() : s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (atEnd ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = spaceRune(s, false)) s.remove_prefix(n);
  while (std::size_t n = spaceRune(s, true)) s.remove_suffix(n);
  return s;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace vexil
