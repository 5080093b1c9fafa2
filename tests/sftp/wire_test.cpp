#include "sftp/wire.hpp"

#include <gtest/gtest.h>

namespace vexil::sftp {
namespace {

// A request body built field by field.
struct Body {
  std::vector<std::uint8_t> b;
  explicit Body(PacketType t) { b.push_back(static_cast<std::uint8_t>(t)); }
  Body& U32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v >> 32));
    return U32(static_cast<std::uint32_t>(v));
  }
  Body& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
};

TEST(Wire, DecodesRequests) {
  Body open(PacketType::kOpen);
  open.U32(7).Str("/tmp/f").U32(kOpenWrite | kOpenCreate).U32(kAttrPermissions | kAttrAcModTime).U32(0640).U32(1).U32(2);
  Result<Request> r = DecodeRequest(open.b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->path, "/tmp/f");
  EXPECT_EQ(r->pflags, kOpenWrite | kOpenCreate);
  EXPECT_EQ(r->attrs.permissions, 0640u);
  EXPECT_EQ(r->attrs.mtime, 2u);

  Body write(PacketType::kWrite);
  write.U32(9).Str("h").U64(1ull << 40).Str("data");
  r = DecodeRequest(write.b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->offset, 1ull << 40);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "data");

  Body copy(PacketType::kExtended);
  copy.U32(3).Str("copy-data").Str("a").U64(1).U64(2).Str("b").U64(3);
  r = DecodeRequest(copy.b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->extension, Extension::kCopyData);
  EXPECT_EQ(r->handle2, "b");
  EXPECT_EQ(r->offset2, 3u);

  Body ids(PacketType::kExtended);
  ids.U32(4).Str("users-groups-by-id@openssh.com").Str(std::string("\0\0\0\1\0\0\0\2", 8)).Str("");
  r = DecodeRequest(ids.b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(r->ids2.empty());

  Body unknown(PacketType::kExtended);
  unknown.U32(5).Str("something@example.com").Str("payload");
  r = DecodeRequest(unknown.b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->extension, Extension::kUnknown);
}

TEST(Wire, RefusesFieldsThatDoNotFit) {
  std::vector<std::vector<std::uint8_t>> bad;
  bad.push_back({});
  bad.push_back(Body(PacketType::kOpen).U32(1).b);                              // no path
  bad.push_back(Body(PacketType::kOpen).U32(1).U32(100).b);                     // path longer than packet
  bad.push_back(Body(PacketType::kOpen).U32(1).U32(0xffffffff).b);              // huge length
  bad.push_back(Body(PacketType::kRead).U32(1).Str("h").U64(0).b);              // no length
  bad.push_back(Body(PacketType::kOpen).U32(1).Str("p").U32(0).U32(kAttrSize).U32(1).b);  // short size
  bad.push_back(Body(PacketType::kSetstat).U32(1).Str("p").U32(kAttrExtended).U32(0x7fffffff).b);  // pairs missing
  bad.push_back(Body(PacketType::kExtended).U32(1).Str("users-groups-by-id@openssh.com").Str("abc").Str("").b);
  bad.push_back(Body(PacketType::kExtended).U32(1).Str("posix-rename@openssh.com").Str("a").b);
  bad.push_back(Body(static_cast<PacketType>(99)).U32(1).b);                    // not a request
  bad.push_back(Body(PacketType::kStatus).U32(1).U32(0).Str("").Str("").b);     // a reply type
  for (std::size_t i = 0; i < bad.size(); ++i) {
    Result<Request> r = DecodeRequest(bad[i]);
    ASSERT_FALSE(r.ok()) << "case " << i;
    EXPECT_TRUE(Is(r.error(), ErrMalformed)) << "case " << i;
  }
}

TEST(Wire, RepliesCarryTheirLength) {
  std::vector<std::uint8_t> p = StatusPacket(0x01020304, StatusCode::kNoSuchFile, "gone");
  ASSERT_EQ(p.size(), 4u + 1 + 4 + 4 + 8 + 6);
  EXPECT_EQ(p[3], p.size() - 4);
  EXPECT_EQ(p[4], static_cast<std::uint8_t>(PacketType::kStatus));
  EXPECT_EQ(p[5], 1);
  EXPECT_EQ(p[12], 2);

  Attrs a;
  a.flags = kAttrSize | kAttrExtended;  // extended pairs are never sent
  a.size = 5;
  p = AttrsPacket(1, a);
  ASSERT_EQ(p.size(), 4u + 1 + 4 + 4 + 8);
  EXPECT_EQ(p[12], kAttrSize);
}

}  // namespace
}  // namespace vexil::sftp
