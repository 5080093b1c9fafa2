#include "base/big_endian.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexil::bigendian {
namespace {

TEST(BigEndian, WritesAndReadsNetworkOrder) {
  std::uint8_t b[8] = {};
  PutUint32(b, 0x01020304u);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(Uint32(b), 0x01020304u);

  PutUint64(b, 0x0102030405060708ull);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 8), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Uint64(b), 0x0102030405060708ull);
  EXPECT_EQ(Uint32(b + 4), 0x05060708u);

  // High bytes in a char buffer read back without sign extension.
  std::string text(8, '\0');
  PutUint32(text.data(), 0xFFFEFDFCu);
  EXPECT_EQ(text.substr(0, 4), "\xFF\xFE\xFD\xFC");
  EXPECT_EQ(Uint32(text.data()), 0xFFFEFDFCu);
  PutUint64(text.data(), 0x80FF00FF80FF00FFull);
  EXPECT_EQ(Uint64(text.data()), 0x80FF00FF80FF00FFull);
}

TEST(BigEndian, AppendsAfterWhatIsThere) {
  std::vector<std::uint8_t> bytes = {0xAA};
  AppendUint32(bytes, 0x80000001u);
  AppendUint64(bytes, 7);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xAA, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}));

  std::string text = "id";
  AppendUint32(text, 0x00000100u);
  EXPECT_EQ(text, std::string("id\0\0\1\0", 6));
}

}  // namespace
}  // namespace vexil::bigendian
