#include "sftp/wire.hpp"

#include <cstring>

#include "base/big_endian.hpp"

namespace vexil::sftp {

bool Reader::U8(std::uint8_t& v) {
  if (Left() < 1) return false;
  v = data_[pos_++];
  return true;
}

bool Reader::U32(std::uint32_t& v) {
  if (Left() < 4) return false;
  v = bigendian::Uint32(data_.data() + pos_);
  pos_ += 4;
  return true;
}

bool Reader::U64(std::uint64_t& v) {
  if (Left() < 8) return false;
  v = bigendian::Uint64(data_.data() + pos_);
  pos_ += 8;
  return true;
}

bool Reader::Bytes(std::span<const std::uint8_t>& v) {
  std::size_t start = pos_;
  std::uint32_t n = 0;
  if (!U32(n)) return false;
  if (Left() < n) {
    pos_ = start;
    return false;
  }
  v = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::String(std::string_view& v) {
  std::span<const std::uint8_t> b;
  if (!Bytes(b)) return false;
  v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}

bool Reader::ReadAttrs(Attrs& a) {
  a = Attrs{};
  if (!U32(a.flags)) return false;
  if ((a.flags & kAttrSize) && !U64(a.size)) return false;
  if ((a.flags & kAttrUidGid) && !(U32(a.uid) && U32(a.gid))) return false;
  if ((a.flags & kAttrPermissions) && !U32(a.permissions)) return false;
  if ((a.flags & kAttrAcModTime) && !(U32(a.atime) && U32(a.mtime))) return false;
  if (a.flags & kAttrExtended) {
    std::uint32_t count = 0;
    if (!U32(count)) return false;
    // Extended attributes are read past and ignored; each pair takes at least 8 bytes, so the
    // loop ends with the packet.
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string_view type, data;
      if (!String(type) || !String(data)) return false;
    }
  }
  return true;
}

Writer::Writer(PacketType type, std::size_t reserve) {
  buf_.reserve(reserve + 5);
  buf_.resize(4);
  buf_.push_back(static_cast<std::uint8_t>(type));
}

void Writer::U32(std::uint32_t v) { bigendian::AppendUint32(buf_, v); }

void Writer::U64(std::uint64_t v) { bigendian::AppendUint64(buf_, v); }

void Writer::String(std::string_view v) {
  U32(static_cast<std::uint32_t>(v.size()));
  buf_.insert(buf_.end(), v.begin(), v.end());
}

void Writer::Bytes(std::span<const std::uint8_t> v) {
  U32(static_cast<std::uint32_t>(v.size()));
  buf_.insert(buf_.end(), v.begin(), v.end());
}

void Writer::WriteAttrs(const Attrs& a) {
  const std::uint32_t flags = a.flags & ~kAttrExtended;
  U32(flags);
  if (flags & kAttrSize) U64(a.size);
  if (flags & kAttrUidGid) {
    U32(a.uid);
    U32(a.gid);
  }
  if (flags & kAttrPermissions) U32(a.permissions);
  if (flags & kAttrAcModTime) {
    U32(a.atime);
    U32(a.mtime);
  }
}

void Writer::PatchU32(std::size_t pos, std::uint32_t v) { bigendian::PutUint32(buf_.data() + pos, v); }

std::uint8_t* Writer::Extend(std::size_t n) {
  std::size_t at = buf_.size();
  buf_.resize(at + n);
  return buf_.data() + at;
}

std::vector<std::uint8_t> Writer::Finish() {
  bigendian::PutUint32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - 4));
  return std::move(buf_);
}

std::optional<std::uint32_t> PeekId(std::span<const std::uint8_t> payload) {
  if (payload.size() < 5) return std::nullopt;
  Reader r(payload.subspan(1));
  std::uint32_t id = 0;
  (void)r.U32(id);
  return id;
}

namespace {

bool readIdList(Reader& r, std::vector<std::uint32_t>& out) {
  std::span<const std::uint8_t> b;
  if (!r.Bytes(b) || b.size() % 4 != 0) return false;
  Reader ids(b);
  out.reserve(b.size() / 4);
  std::uint32_t v = 0;
  while (ids.U32(v)) out.push_back(v);
  return true;
}

bool decodeExtended(Reader& r, Request& q) {
  if (!r.String(q.extensionName)) return false;
  const std::string_view n = q.extensionName;
  if (n == "posix-rename@openssh.com") {
    q.extension = Extension::kPosixRename;
    return r.String(q.path) && r.String(q.path2);
  }
  if (n == "statvfs@openssh.com") {
    q.extension = Extension::kStatvfs;
    return r.String(q.path);
  }
  if (n == "fstatvfs@openssh.com") {
    q.extension = Extension::kFstatvfs;
    return r.String(q.handle);
  }
  if (n == "hardlink@openssh.com") {
    q.extension = Extension::kHardlink;
    return r.String(q.path) && r.String(q.path2);
  }
  if (n == "fsync@openssh.com") {
    q.extension = Extension::kFsync;
    return r.String(q.handle);
  }
  if (n == "lsetstat@openssh.com") {
    q.extension = Extension::kLsetstat;
    return r.String(q.path) && r.ReadAttrs(q.attrs);
  }
  if (n == "limits@openssh.com") {
    q.extension = Extension::kLimits;
    return true;
  }
  if (n == "expand-path@openssh.com") {
    q.extension = Extension::kExpandPath;
    return r.String(q.path);
  }
  if (n == "copy-data") {
    q.extension = Extension::kCopyData;
    return r.String(q.handle) && r.U64(q.offset) && r.U64(q.length) && r.String(q.handle2) && r.U64(q.offset2);
  }
  if (n == "home-directory") {
    q.extension = Extension::kHomeDirectory;
    return r.String(q.path);
  }
  if (n == "users-groups-by-id@openssh.com") {
    q.extension = Extension::kUsersGroupsById;
    return readIdList(r, q.ids) && readIdList(r, q.ids2);
  }
  q.extension = Extension::kUnknown;
  return true;
}

bool decodeBody(Reader& r, Request& q) {
  switch (q.type) {
    case PacketType::kInit:
      return r.U32(q.id);  // the version; extension pairs that follow are ignored
    case PacketType::kOpen:
      return r.U32(q.id) && r.String(q.path) && r.U32(q.pflags) && r.ReadAttrs(q.attrs);
    case PacketType::kClose:
    case PacketType::kFstat:
    case PacketType::kReaddir:
      return r.U32(q.id) && r.String(q.handle);
    case PacketType::kRead: {
      std::uint32_t len = 0;
      if (!(r.U32(q.id) && r.String(q.handle) && r.U64(q.offset) && r.U32(len))) return false;
      q.length = len;
      return true;
    }
    case PacketType::kWrite:
      return r.U32(q.id) && r.String(q.handle) && r.U64(q.offset) && r.Bytes(q.data);
    case PacketType::kLstat:
    case PacketType::kStat:
    case PacketType::kOpendir:
    case PacketType::kRemove:
    case PacketType::kRmdir:
    case PacketType::kRealpath:
    case PacketType::kReadlink:
      return r.U32(q.id) && r.String(q.path);
    case PacketType::kSetstat:
    case PacketType::kMkdir:
      return r.U32(q.id) && r.String(q.path) && r.ReadAttrs(q.attrs);
    case PacketType::kFsetstat:
      return r.U32(q.id) && r.String(q.handle) && r.ReadAttrs(q.attrs);
    case PacketType::kRename:
    case PacketType::kSymlink:
      return r.U32(q.id) && r.String(q.path) && r.String(q.path2);
    case PacketType::kExtended:
      return r.U32(q.id) && decodeExtended(r, q);
    default:
      return false;
  }
}

}  // namespace

Result<Request> DecodeRequest(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  std::uint8_t type = 0;
  if (!r.U8(type)) return ErrMalformed;
  Request q;
  q.type = static_cast<PacketType>(type);
  if (!decodeBody(r, q)) return ErrMalformed;
  return q;
}

std::vector<std::uint8_t> StatusPacket(std::uint32_t id, StatusCode code, std::string_view message) {
  Writer w(PacketType::kStatus, 16 + message.size());
  w.U32(id);
  w.U32(static_cast<std::uint32_t>(code));
  w.String(message);
  w.String("en");
  return w.Finish();
}

std::vector<std::uint8_t> HandlePacket(std::uint32_t id, std::string_view handle) {
  Writer w(PacketType::kHandle);
  w.U32(id);
  w.String(handle);
  return w.Finish();
}

std::vector<std::uint8_t> AttrsPacket(std::uint32_t id, const Attrs& attrs) {
  Writer w(PacketType::kAttrs);
  w.U32(id);
  w.WriteAttrs(attrs);
  return w.Finish();
}

std::vector<std::uint8_t> NamePacket(std::uint32_t id, const std::vector<NameEntry>& entries) {
  std::size_t size = 16;
  for (const NameEntry& e : entries) size += e.name.size() + e.longName.size() + 48;
  Writer w(PacketType::kName, size);
  w.U32(id);
  w.U32(static_cast<std::uint32_t>(entries.size()));
  for (const NameEntry& e : entries) {
    w.String(e.name);
    w.String(e.longName);
    w.WriteAttrs(e.attrs);
  }
  return w.Finish();
}

}  // namespace vexil::sftp
