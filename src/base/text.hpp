#pragma once
// Small text helpers that every package shares: white-space trimming and ASCII case folding.
//
//   std::string_view code = TrimSpace(line);           // "\u00a0 K7M2QX\r\n" -> "K7M2QX"
//   if (EqualFoldASCII(host, "localhost")) ...          // "LocalHost" matches
//   std::string name = LowerASCII(fileName);            // "VEXIL-Rescue-X.EXE" -> "vexil-rescue-x.exe"
//
// TrimSpace is Go's strings.TrimSpace on UTF-8 text: it removes the runes Unicode calls white
// space (the ASCII ones, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000) from both ends, so a value pasted with a non-breaking space still matches. Bytes
// that are not valid UTF-8 are not white space and stop the trimming. The result views the
// input; nothing is copied, so a secret stays in the buffer its owner wipes.
//
// The case helpers fold only A-Z and a-z: protocol names, schemes, header names and file names
// compare this way, whatever the locale.
#include <string>
#include <string_view>

namespace vexil {

// True for the runes that Go's unicode.IsSpace reports.
bool IsSpaceRune(char32_t r);

// s without leading and trailing white-space runes.
std::string_view TrimSpace(std::string_view s);

// c in lower case when it is an ASCII capital, else c.
constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// s with its ASCII capitals in lower case; other bytes unchanged.
std::string LowerASCII(std::string_view s);
// a and b are equal when ASCII letters are compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace vexil
