#pragma once
// SFTP version 3 wire constants (packet types, status codes, flags) and the limits this server
// announces with "limits@openssh.com".
#include <cstddef>
#include <cstdint>

namespace vexil::sftp {

inline constexpr std::uint32_t kVersion = 3;

// Packet types.
enum class PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Status codes.
enum class StatusCode : std::uint32_t {
  kOk = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x00000001;
inline constexpr std::uint32_t kAttrUidGid = 0x00000002;
inline constexpr std::uint32_t kAttrPermissions = 0x00000004;
inline constexpr std::uint32_t kAttrAcModTime = 0x00000008;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// OPEN flags.
inline constexpr std::uint32_t kOpenRead = 0x00000001;
inline constexpr std::uint32_t kOpenWrite = 0x00000002;
inline constexpr std::uint32_t kOpenAppend = 0x00000004;
inline constexpr std::uint32_t kOpenCreate = 0x00000008;
inline constexpr std::uint32_t kOpenTruncate = 0x00000010;
inline constexpr std::uint32_t kOpenExclusive = 0x00000020;

// statvfs@openssh.com flag bits.
inline constexpr std::uint64_t kStatvfsReadOnly = 0x1;
inline constexpr std::uint64_t kStatvfsNoSuid = 0x2;

// Limits. A WRITE of kMaxDataLength bytes plus its header fits in kMaxPacketLength; a READ
// asks for at most kMaxDataLength bytes (longer requests are shortened, as the protocol allows).
inline constexpr std::size_t kMaxDataLength = 256 * 1024;
inline constexpr std::size_t kMaxPacketLength = kMaxDataLength + 1024;
// Entries per READDIR reply.
inline constexpr std::size_t kReaddirBatch = 100;

}  // namespace vexil::sftp
