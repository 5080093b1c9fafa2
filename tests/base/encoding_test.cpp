#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace vexil::encoding {
namespace {

TEST(Base64, EncodesTheThreeForms) {
  Bytes data = {0xfb, 0xff, 0xfe, 0x01};
  EXPECT_EQ(Base64Std(data), "+//+AQ==");
  EXPECT_EQ(Base64StdRaw(data), "+//+AQ");
  EXPECT_EQ(Base64URL(data), "-__-AQ");
  EXPECT_EQ(Base64Std({}), "");
}

TEST(Base64, DecodersAreStrictAboutTheirForm) {
  struct Case {
    const char* name;
    Result<Bytes> (*decode)(std::string_view);
    std::string in;
    bool ok;
    std::string err;
  };
  Case cases[] = {
      {"std ok", DecodeBase64Std, "+//+AQ==", true, ""},
      {"std missing pad", DecodeBase64Std, "+//+AQ", false, "illegal base64 data at input byte 4"},
      {"std short group", DecodeBase64Std, "AAA", false, "illegal base64 data at input byte 0"},
      {"std url chars", DecodeBase64Std, "-__-AQ==", false, "illegal base64 data at input byte 0"},
      {"std data after pad", DecodeBase64Std, "AQ==AQ==", false, "illegal base64 data at input byte 4"},
      {"std newlines skipped", DecodeBase64Std, "+//+\r\nAQ==\n", true, ""},
      {"url ok", DecodeBase64URL, "-__-AQ", true, ""},
      {"url refuses pad", DecodeBase64URL, "-__-AQ==", false, "illegal base64 data at input byte 6"},
      {"url lone sextet", DecodeBase64URL, "-__-A", false, "illegal base64 data at input byte 4"},
      {"url newline inside", DecodeBase64URL, "-__\n-AQ", true, ""},
      {"raw std", DecodeBase64StdRaw, "+//+AQ", true, ""},
  };
  for (const auto& c : cases) {
    auto got = c.decode(c.in);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok && got.ok()) {
      EXPECT_EQ(*got, (Bytes{0xfb, 0xff, 0xfe, 0x01})) << c.name;
    }
    if (!c.ok && !got.ok()) {
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(Base64, TrailingBitsDecodeSoCanonicalChecksReencode) {
  // "AB" carries non-zero trailing bits: it decodes, but re-encodes to "AA".
  auto got = DecodeBase64URL("AB");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Base64URL(*got), "AA");
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(Hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*DecodeHex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(DecodeHex("abc").ok());
  EXPECT_FALSE(DecodeHex("zz").ok());
}

}  // namespace
}  // namespace vexil::encoding
