// Machine-scope DPAPI through the platform protector: exact round trips, and refusal of
// damaged or truncated blobs and of empty input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/encoding.hpp"
#include "platform/data_protection.hpp"

namespace vexil::win32test {
namespace {

Bytes bytesOf(std::string_view text) {
  auto view = AsBytes(text);
  return Bytes(view.begin(), view.end());
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) & 0xff);
  return b;
}

TEST(DataProtection, RoundTripsExactly) {
  auto protector = platform::MachineProtector();
  for (std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{4096}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size);
    auto sealed = protector->Protect(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
    EXPECT_GT(sealed->size(), plain.size());
    if (size >= 32) {  // the plaintext does not appear in the blob
      EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), plain.begin() + 32), sealed->end());
    }
    auto opened = protector->Unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_TRUE(std::ranges::equal(opened->View(), plain));
  }
  // Two seals of the same bytes differ (fresh salt), and both open.
  const Bytes plain = bytesOf("device credential");
  auto a = protector->Protect(plain);
  auto b = protector->Protect(plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(protector->Unprotect(*b).ok());
}

TEST(DataProtection, RefusesDamagedBlobs) {
  auto protector = platform::MachineProtector();
  const Bytes plain = bytesOf("host key seed and device credential");
  auto sealed = protector->Protect(plain);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  const std::size_t n = sealed->size();
  struct Case {
    std::string name;
    Bytes blob;
  };
  std::vector<Case> cases;
  // The encrypted data and the signature at the end of the blob. (Wine, unlike Windows, does not
  // authenticate the header fields in front of them.)
  for (std::size_t at : {n - 60, n - 30, n - 1}) {
    Bytes b = *sealed;
    b[at] ^= 0x01;
    cases.push_back({"bit flipped at " + std::to_string(at), b});
  }
  cases.push_back({"truncated by one byte", Bytes(sealed->begin(), sealed->end() - 1)});
  cases.push_back({"first half", Bytes(sealed->begin(), sealed->begin() + n / 2)});
  cases.push_back({"not a blob", bytesOf("plainly not a DPAPI blob")});
  for (const Case& c : cases) {
    auto opened = protector->Unprotect(c.blob);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(opened.error().Message().starts_with("DPAPI operation failed: ")) << c.name << ": "
                                                                                  << opened.error().Message();
  }
}

TEST(DataProtection, RefusesEmptyInput) {
  auto protector = platform::MachineProtector();
  auto sealed = protector->Protect({});
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().Message(), "DPAPI input is empty");
  auto opened = protector->Unprotect({});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "DPAPI input is empty");
  EXPECT_EQ(platform::MachineKeyPath(), "");
}

}  // namespace
}  // namespace vexil::win32test
