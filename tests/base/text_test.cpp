#include "base/text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vexil {
namespace {

// UTF-8 form of a rune (no checks: the callers pass scalar values).
std::string utf8(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"nothing to trim", "K7M2QX", "K7M2QX"},
      {"ASCII white space", " \t\n\v\f\rK7M2QX \t\n\v\f\r", "K7M2QX"},
      {"code pasted with no-break spaces", "\u00a0K7M2QX\u00a0", "K7M2QX"},
      {"no-break space and line end", "\u00a0 K7M2QX\u00a0\r\n", "K7M2QX"},
      {"next line and ogham space", "\u0085x\u1680", "x"},
      {"en quad to hair space", "\u2000\u2001\u2005\u200ax\u2006\u200a", "x"},
      {"separators, narrow and ideographic spaces", "\u2028\u2029x\u202f\u205f\u3000", "x"},
      {"only white space", " \u3000\u00a0\t", ""},
      {"inner white space stays", "a b\u00a0c", "a b\u00a0c"},
      {"zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"byte order mark is not white space", "\ufeffx", "\ufeffx"},
      {"Mongolian vowel separator is not white space", "\u180ex", "\u180ex"},
      {"non-breaking letters stay", "\u00e9x\u00e9", "\u00e9x\u00e9"},
      {"a lone continuation byte stops the trim", "\xa0x\xa0", "\xa0x\xa0"},
      {"a cut no-break space stops the trim", "\xc2x\xc2", "\xc2x\xc2"},
      {"a cut three-byte space at the end stays", " x\xe2\x80", "x\xe2\x80"},
      {"invalid bytes inside are kept", " \xff\xfe ", "\xff\xfe"},
      {"a space rune after a stray lead byte still goes", "x\xe1\xc2\xa0", "x\xe1"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
}

TEST(TrimSpace, ViewsTheInputWithoutCopying) {
  const std::string secret = "\u00a0 code \u3000";
  std::string_view trimmed = TrimSpace(secret);
  EXPECT_EQ(trimmed, "code");
  EXPECT_EQ(trimmed.data(), secret.data() + 3);
}

// Every rune, at both ends: trimmed exactly when Go's unicode.IsSpace calls it white space.
TEST(TrimSpace, AgreesWithIsSpaceRuneForEveryRune) {
  const std::set<char32_t> goSpaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    const bool space = goSpaces.contains(r);
    ASSERT_EQ(IsSpaceRune(r), space) << std::hex << static_cast<std::uint32_t>(r);
    const std::string e = utf8(r);
    const std::string text = e + "x" + e;
    ASSERT_EQ(TrimSpace(text), space ? "x" : text) << std::hex << static_cast<std::uint32_t>(r);
  }
}

TEST(CaseFolding, FoldsASCIILettersOnly) {
  EXPECT_EQ(LowerASCII("VEXIL-Rescue-K7M2QX.EXE"), "vexil-rescue-k7m2qx.exe");
  EXPECT_EQ(LowerASCII("\u00c9T\u00c9"), "\u00c9t\u00c9");  // É is not ASCII: unchanged
  EXPECT_EQ(LowerASCII("@[`{"), "@[`{");
  EXPECT_EQ(LowerASCII(""), "");

  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"localhost", "localhost", true},
      {"LocalHost", "localhost", true},
      {"HTTPS", "https", true},
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"localhost", "localhost.", false},
      {"localhost", "localhosu", false},
      // Characters 0x20 apart that are not letters.
      {"[", "{", false},
      {"@", "`", false},
      {"^", "~", false},
      // Only ASCII folds: not É/é, not the Kelvin sign for K.
      {"\u00c9", "\u00e9", false},
      {"\u212a", "k", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace vexil
