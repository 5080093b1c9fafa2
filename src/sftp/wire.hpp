#pragma once
// The SFTP packet codec: a bounds-checked reader, a reply writer and the request decoder.
//
//   Result<Request> req = DecodeRequest(payload);   // payload: type byte and body, no length
//   Writer w(PacketType::kStatus); w.U32(id); ...; std::vector<std::uint8_t> pkt = w.Finish();
//
// Every length read from a packet is checked against what is left of it; a request whose
// fields do not fit is refused with ErrMalformed. Decoded strings point into the payload,
// which must outlive the Request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sftp/protocol.hpp"

namespace vexil::sftp {

inline const Error ErrMalformed = NewSentinel("malformed SFTP request");

// File attributes as the protocol carries them; `flags` says which fields are present.
struct Attrs {
  std::uint32_t flags = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t permissions = 0;
  std::uint32_t atime = 0;
  std::uint32_t mtime = 0;
};

// Known extended requests.
enum class Extension {
  kNone,  // not an extended request
  kUnknown,
  kPosixRename,    // path, path2
  kStatvfs,        // path
  kFstatvfs,       // handle
  kHardlink,       // path (existing), path2 (new link)
  kFsync,          // handle
  kLsetstat,       // path, attrs
  kLimits,         // -
  kExpandPath,     // path
  kCopyData,       // handle, offset, length, handle2, offset2
  kHomeDirectory,  // path (user name)
  kUsersGroupsById,  // ids, ids2
};

struct Request {
  PacketType type = PacketType::kInit;
  std::uint32_t id = 0;       // INIT: the client's version
  Extension extension = Extension::kNone;
  std::string_view extensionName;
  std::string_view path;      // file name, old path; SYMLINK: the link's target (OpenSSH order)
  std::string_view path2;     // new path; SYMLINK: the link to create
  std::string_view handle;
  std::string_view handle2;
  std::uint64_t offset = 0;
  std::uint64_t offset2 = 0;
  std::uint64_t length = 0;   // READ: bytes asked for; copy-data: bytes to copy (0: to the end)
  std::uint32_t pflags = 0;
  Attrs attrs;
  std::span<const std::uint8_t> data;
  std::vector<std::uint32_t> ids;   // users-groups-by-id: user ids
  std::vector<std::uint32_t> ids2;  // users-groups-by-id: group ids
};

// A bounds-checked reader over a packet. Every getter returns false (and reads nothing) when
// the field does not fit in what is left.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool U8(std::uint8_t& v);
  bool U32(std::uint32_t& v);
  bool U64(std::uint64_t& v);
  bool String(std::string_view& v);
  bool Bytes(std::span<const std::uint8_t>& v);
  bool ReadAttrs(Attrs& attrs);
  std::size_t Left() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Builds one packet: the length is filled in by Finish.
class Writer {
 public:
  explicit Writer(PacketType type, std::size_t reserve = 64);
  void U8(std::uint8_t v) { buf_.push_back(v); }
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void String(std::string_view v);
  void Bytes(std::span<const std::uint8_t> v);
  void WriteAttrs(const Attrs& attrs);
  // Room for `n` bytes written in place (e.g. by a file read); returns where they start.
  std::uint8_t* Extend(std::size_t n);
  // Drops bytes from the end (after an in-place read came up short).
  void Shrink(std::size_t n) { buf_.resize(buf_.size() - n); }
  std::size_t Size() const { return buf_.size(); }
  // Overwrites four bytes at `pos` (a length written before its data was known).
  void PatchU32(std::size_t pos, std::uint32_t v);
  std::vector<std::uint8_t> Finish();

 private:
  std::vector<std::uint8_t> buf_;
};

// The id of a request (the four bytes after the type), when there are four.
std::optional<std::uint32_t> PeekId(std::span<const std::uint8_t> payload);

// Decodes a client packet (INIT or a request). ErrMalformed when a field does not fit, the type
// is not a client request, or (users-groups-by-id) an id list is not a multiple of four bytes.
Result<Request> DecodeRequest(std::span<const std::uint8_t> payload);

// Replies.
std::vector<std::uint8_t> StatusPacket(std::uint32_t id, StatusCode code, std::string_view message);
std::vector<std::uint8_t> HandlePacket(std::uint32_t id, std::string_view handle);
std::vector<std::uint8_t> AttrsPacket(std::uint32_t id, const Attrs& attrs);
struct NameEntry {
  std::string name;
  std::string longName;
  Attrs attrs;
};
std::vector<std::uint8_t> NamePacket(std::uint32_t id, const std::vector<NameEntry>& entries);

}  // namespace vexil::sftp
