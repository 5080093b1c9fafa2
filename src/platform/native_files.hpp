#pragma once
// Native file operations for serving a file system to a remote client (the SFTP engine):
// positional reads and writes on open files, attributes in POSIX terms, directory listings,
// links, renames and volume figures. Both platforms give the same shapes; Windows fills what it
// has (no owner ids; permissions reduced to read-only or not; a directory's listing has no
// "." and ".." entries).
//
//   native::File f;
//   native::Status st = native::File::Open("/srv/a", {.read = true}, f);
//   std::size_t n = 0; st = f.ReadAt(offset, buffer, n);          // n == 0 at the end of the file
//
// Every operation returns a Status: a portable code the caller maps to its protocol, and a
// text such as "open /srv/a: no such file or directory". Objects may be used from any thread;
// one File may serve concurrent ReadAt/WriteAt calls (they never move a shared file position).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexil::platform::native {

enum class Code {
  kOk,
  kNotExist,
  kPermission,
  kExists,
  kNotEmpty,
  kNotDir,
  kIsDir,
  kInvalid,
  kNameTooLong,
  kLoop,
  kNoSpace,
  kUnsupported,
  kOther,
};

struct Status {
  Code code = Code::kOk;
  std::string text;
  bool ok() const { return code == Code::kOk; }
};

// POSIX st_mode type bits.
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeSocket = 0140000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeBlock = 0060000;
inline constexpr std::uint32_t kTypeDir = 0040000;
inline constexpr std::uint32_t kTypeChar = 0020000;
inline constexpr std::uint32_t kTypeFifo = 0010000;

struct Info {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // type bits and permission bits, POSIX style
  bool hasOwner = false;   // uid and gid mean something (not on Windows)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t links = 1;
  std::int64_t atime = 0;  // seconds since 1970-01-01 UTC
  std::int64_t mtime = 0;
  // Which file this is: equal pairs name the same file (Linux: device and inode; Windows: volume
  // serial number and file index). Filled by StatPath and File::Stat; zero in directory listings.
  std::uint64_t device = 0;
  std::uint64_t fileID = 0;
};

struct SetAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> permissions;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> owner;  // uid, gid
  std::optional<std::pair<std::int64_t, std::int64_t>> times;    // atime, mtime
};

struct OpenFlags {
  bool read = false;
  bool write = false;
  bool append = false;
  bool create = false;
  bool truncate = false;
  bool exclusive = false;
  std::uint32_t mode = 0666;  // permissions of a created file (less the umask)
};

// statvfs figures.
struct VolumeInfo {
  std::uint64_t blockSize = 0;
  std::uint64_t fragmentSize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocksFree = 0;
  std::uint64_t blocksAvailable = 0;
  std::uint64_t files = 0;
  std::uint64_t filesFree = 0;
  std::uint64_t filesAvailable = 0;
  std::uint64_t id = 0;
  std::uint64_t flags = 0;  // 1: read-only, 2: no set-uid
  std::uint64_t nameMax = 0;
};

struct DirEntry {
  std::string name;
  Info info;  // of the entry itself (a link is not followed)
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static Status Open(const std::string& path, const OpenFlags& flags, File& out);

  // Reads until `buffer` is full or the file ends; `n` is what was read (0 at the end).
  Status ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& n) const;
  // Writes all of `data` at `offset` (a file opened for appending writes at its end).
  Status WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) const;
  Status Stat(Info& out) const;
  Status SetAttributes(const SetAttrs& attrs) const;
  Status Sync() const;
  Status Volume(VolumeInfo& out) const;
  // Closes once; later calls succeed and do nothing.
  Status Close();
  bool IsOpen() const { return handle_ != kClosed; }
  const std::string& Path() const { return path_; }

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // file descriptor or HANDLE
  std::string path_;
};

class Dir {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  static Status Open(const std::string& path, Dir& out);
  // Up to `max` further entries; none once the listing is done. Not for concurrent use.
  Status Next(std::size_t max, std::vector<DirEntry>& out);

 private:
  struct Impl;
  Impl* impl_ = nullptr;
};

Status StatPath(const std::string& path, bool followLinks, Info& out);
Status SetPathAttributes(const std::string& path, const SetAttrs& attrs, bool followLinks);
Status RemoveFile(const std::string& path);
Status MakeDir(const std::string& path, std::uint32_t mode);
Status RemoveDir(const std::string& path);
// Moves `from` to `to`; with replace false it fails (kExists) when `to` exists.
Status Rename(const std::string& from, const std::string& to, bool replace);
Status ReadLink(const std::string& path, std::string& target);
Status MakeSymlink(const std::string& target, const std::string& linkPath);
Status MakeHardLink(const std::string& existing, const std::string& linkPath);
// The absolute path with links resolved; the last element need not exist.
Status RealPath(const std::string& path, std::string& out);
Status VolumeOf(const std::string& path, VolumeInfo& out);
Status WorkingDirectory(std::string& out);
// The home directory of `user` (empty: the current user).
Status HomeDirectory(std::string_view user, std::string& out);
// Account names; empty when unknown or where ids mean nothing (Windows).
std::string UserName(std::uint32_t uid);
std::string GroupName(std::uint32_t gid);

}  // namespace vexil::platform::native
