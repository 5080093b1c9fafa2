#include "platform/native_files.hpp"

#include <algorithm>
#include <vector>

#include "platform/win32/text.hpp"

namespace vexil::platform::native {

namespace {

using win32::Utf8ToWide;
using win32::WideToUtf8;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

Code codeOf(DWORD err) {
  switch (err) {
    case ERROR_SUCCESS: return Code::kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return Code::kNotExist;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT: return Code::kPermission;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return Code::kExists;
    case ERROR_DIR_NOT_EMPTY: return Code::kNotEmpty;
    case ERROR_DIRECTORY: return Code::kNotDir;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return Code::kInvalid;
    case ERROR_FILENAME_EXCED_RANGE: return Code::kNameTooLong;
    case ERROR_CANT_RESOLVE_FILENAME: return Code::kLoop;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return Code::kNoSpace;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION: return Code::kUnsupported;
    default: return Code::kOther;
  }
}

Status fail(std::string_view op, std::string_view path, DWORD err) {
  Status st;
  st.code = codeOf(err);
  if (st.code == Code::kOk) st.code = Code::kOther;
  st.text = std::string(op) + " " + std::string(path) + ": " + win32::WindowsError(err).Message();
  return st;
}

Status lastFail(std::string_view op, std::string_view path) { return fail(op, path, ::GetLastError()); }

Status unsupported(std::string_view op, std::string_view path) {
  return Status{Code::kUnsupported, std::string(op) + " " + std::string(path) + ": not supported on Windows"};
}

bool wide(std::string_view op, const std::string& path, std::wstring& out, Status& st) {
  Result<std::wstring> w = Utf8ToWide(path);
  if (!w.ok()) {
    st = Status{Code::kInvalid, std::string(op) + " " + path + ": " + w.error().Message()};
    return false;
  }
  out = std::move(*w);
  return true;
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::int64_t unixTime(const FILETIME& ft) {
  const std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDelta) / 10000000;
}

FILETIME fileTime(std::int64_t unix) {
  const std::uint64_t t = static_cast<std::uint64_t>(unix * 10000000 + kEpochDelta);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

std::uint32_t modeOf(DWORD attributes, bool isLink) {
  const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (isLink) return kTypeSymlink | 0777;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return kTypeDir | (readOnly ? 0555 : 0755);
  return kTypeRegular | (readOnly ? 0444 : 0644);
}

Info infoOf(const BY_HANDLE_FILE_INFORMATION& fi, bool isLink) {
  Info i;
  i.size = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
  i.mode = modeOf(fi.dwFileAttributes, isLink);
  i.links = fi.nNumberOfLinks;
  i.atime = unixTime(fi.ftLastAccessTime);
  i.mtime = unixTime(fi.ftLastWriteTime);
  i.device = fi.dwVolumeSerialNumber;
  i.fileID = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return i;
}

// Opens for attribute work; directories too. `noFollow` opens a link itself.
HANDLE openForAttributes(const std::wstring& path, DWORD access, bool noFollow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

Status statHandle(HANDLE h, const std::string& path, Info& out) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return lastFail("stat", path);
  bool isLink = false;
  if (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      isLink = tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
    }
  }
  out = infoOf(fi, isLink);
  return {};
}

Status setHandleAttributes(HANDLE h, const std::string& path, const SetAttrs& a) {
  // Windows files have no numeric owner ids: an ownership change is refused before anything of
  // the request is applied, never reported as done.
  if (a.owner) return unsupported("chown", path);
  if (a.size) {
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(*a.size);
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return lastFail("truncate", path);
  }
  if (a.permissions) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return lastFail("chmod", path);
    DWORD attrs = basic.FileAttributes;
    if (*a.permissions & 0200) {
      attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    } else {
      attrs |= FILE_ATTRIBUTE_READONLY;
    }
    if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO change{};
    change.FileAttributes = attrs;
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) return lastFail("chmod", path);
  }
  if (a.times) {
    FILETIME at = fileTime(a.times->first), mt = fileTime(a.times->second);
    if (!::SetFileTime(h, nullptr, &at, &mt)) return lastFail("utimes", path);
  }
  return {};
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Status File::Open(const std::string& path, const OpenFlags& f, File& out) {
  Status st;
  std::wstring w;
  if (!wide("open", path, w, st)) return st;
  DWORD access = 0;
  if (f.read || (!f.write && !f.append)) access |= GENERIC_READ;
  if (f.append) {
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;  // every write goes to the end
  } else if (f.write) {
    access |= GENERIC_WRITE;
  }
  DWORD disposition = OPEN_EXISTING;
  if (f.create && f.exclusive) {
    disposition = CREATE_NEW;
  } else if (f.create && f.truncate) {
    disposition = CREATE_ALWAYS;
  } else if (f.create) {
    disposition = OPEN_ALWAYS;
  } else if (f.truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (f.create && !(f.mode & 0200)) attributes |= FILE_ATTRIBUTE_READONLY;
  HANDLE h = ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFail("open", path);
  out = File();
  out.handle_ = reinterpret_cast<std::intptr_t>(h);
  out.path_ = path;
  return {};
}

Status File::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer, std::size_t& n) const {
  n = 0;
  while (n < buffer.size()) {
    const std::uint64_t at = offset + n;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - n, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(handleOf(handle_), buffer.data() + n, want, &got, &ov)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return fail("read", path_, err);
    }
    if (got == 0) break;
    n += got;
  }
  return {};
}

Status File::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) const {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint64_t at = offset + done;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(handleOf(handle_), data.data() + done, want, &put, &ov)) return lastFail("write", path_);
    if (put == 0) return fail("write", path_, ERROR_WRITE_FAULT);
    done += put;
  }
  return {};
}

Status File::Stat(Info& out) const { return statHandle(handleOf(handle_), path_, out); }

Status File::SetAttributes(const SetAttrs& attrs) const { return setHandleAttributes(handleOf(handle_), path_, attrs); }

Status File::Sync() const {
  if (!::FlushFileBuffers(handleOf(handle_))) return lastFail("fsync", path_);
  return {};
}

Status File::Volume(VolumeInfo& out) const { return VolumeOf(path_, out); }

Status File::Close() {
  if (handle_ == kClosed) return {};
  HANDLE h = handleOf(std::exchange(handle_, kClosed));
  if (!::CloseHandle(h)) return lastFail("close", path_);
  return {};
}

struct Dir::Impl {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds an entry not yet returned
  std::string path;
  ~Impl() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

Dir::Dir(Dir&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Dir::~Dir() { delete impl_; }

Status Dir::Open(const std::string& path, Dir& out) {
  Status st;
  std::wstring w;
  if (!wide("opendir", path, w, st)) return st;
  if (!w.empty() && w.back() != L'\\') w.push_back(L'\\');
  w.push_back(L'*');
  auto impl = new Impl;
  impl->path = path;
  impl->find = ::FindFirstFileExW(w.c_str(), FindExInfoBasic, &impl->data, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
  if (impl->find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    delete impl;
    if (err == ERROR_FILE_NOT_FOUND) {  // an empty drive root
      out = Dir();
      out.impl_ = new Impl;
      out.impl_->path = path;
      return {};
    }
    return fail("opendir", path, err);
  }
  impl->pending = true;
  out = Dir();
  out.impl_ = impl;
  return {};
}

Status Dir::Next(std::size_t max, std::vector<DirEntry>& out) {
  out.clear();
  if (impl_ == nullptr || impl_->find == INVALID_HANDLE_VALUE) return {};
  while (out.size() < max) {
    if (!impl_->pending) {
      if (!::FindNextFileW(impl_->find, &impl_->data)) {
        const DWORD err = ::GetLastError();
        ::FindClose(impl_->find);
        impl_->find = INVALID_HANDLE_VALUE;
        if (err != ERROR_NO_MORE_FILES) return fail("readdir", impl_->path, err);
        break;
      }
    }
    impl_->pending = false;
    const WIN32_FIND_DATAW& d = impl_->data;
    std::wstring_view name(d.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    e.name = WideToUtf8(name);
    const bool isLink = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && d.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
    e.info.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    e.info.mode = modeOf(d.dwFileAttributes, isLink);
    e.info.atime = unixTime(d.ftLastAccessTime);
    e.info.mtime = unixTime(d.ftLastWriteTime);
    out.push_back(std::move(e));
  }
  return {};
}

Status StatPath(const std::string& path, bool followLinks, Info& out) {
  Status st;
  std::wstring w;
  if (!wide("stat", path, w, st)) return st;
  HANDLE h = openForAttributes(w, FILE_READ_ATTRIBUTES, !followLinks);
  if (h == INVALID_HANDLE_VALUE) return lastFail(followLinks ? "stat" : "lstat", path);
  st = statHandle(h, path, out);
  ::CloseHandle(h);
  return st;
}

Status SetPathAttributes(const std::string& path, const SetAttrs& attrs, bool followLinks) {
  Status st;
  std::wstring w;
  if (!wide("setstat", path, w, st)) return st;
  if (attrs.size && !followLinks) return unsupported("truncate", path);
  DWORD access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (attrs.size) access |= GENERIC_WRITE;
  HANDLE h = openForAttributes(w, access, !followLinks);
  if (h == INVALID_HANDLE_VALUE) return lastFail("setstat", path);
  st = setHandleAttributes(h, path, attrs);
  ::CloseHandle(h);
  return st;
}

Status RemoveFile(const std::string& path) {
  Status st;
  std::wstring w;
  if (!wide("remove", path, w, st)) return st;
  if (!::DeleteFileW(w.c_str())) return lastFail("remove", path);
  return {};
}

Status MakeDir(const std::string& path, std::uint32_t mode) {
  (void)mode;
  Status st;
  std::wstring w;
  if (!wide("mkdir", path, w, st)) return st;
  if (!::CreateDirectoryW(w.c_str(), nullptr)) return lastFail("mkdir", path);
  return {};
}

Status RemoveDir(const std::string& path) {
  Status st;
  std::wstring w;
  if (!wide("rmdir", path, w, st)) return st;
  if (!::RemoveDirectoryW(w.c_str())) return lastFail("rmdir", path);
  return {};
}

Status Rename(const std::string& from, const std::string& to, bool replace) {
  Status st;
  std::wstring wf, wt;
  if (!wide("rename", from, wf, st) || !wide("rename", to, wt, st)) return st;
  if (!::MoveFileExW(wf.c_str(), wt.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) return lastFail("rename", from);
  return {};
}

Status RealPath(const std::string& path, std::string& out) {
  Status st;
  std::wstring w;
  if (!wide("realpath", path, w, st)) return st;
  HANDLE h = openForAttributes(w, 0, false);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return fail("realpath", path, err);
    // The last element may be missing; its parent may not.
    std::string p = path;
    while (p.size() > 3 && p.back() == '\\') p.pop_back();
    const std::size_t slash = p.rfind('\\');
    if (slash == std::string::npos || slash + 1 >= p.size()) return fail("realpath", path, err);
    std::string parent = p.substr(0, slash);
    if (parent.size() == 2) parent.push_back('\\');
    std::string resolved;
    st = RealPath(parent, resolved);
    if (!st.ok()) return st;
    if (resolved.empty() || resolved.back() != '\\') resolved.push_back('\\');
    out = resolved + p.substr(slash + 1);
    return {};
  }
  std::vector<wchar_t> buf(1024);
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= buf.size()) return fail("realpath", path, err);
  std::wstring_view result(buf.data(), n);
  if (result.starts_with(L"\\\\?\\UNC\\")) return unsupported("realpath", path);
  if (result.starts_with(L"\\\\?\\")) result.remove_prefix(4);
  out = WideToUtf8(result);
  return {};
}

Status ReadLink(const std::string& path, std::string& target) {
  // The resolved target (an absolute path), which is what clients use a link's text for.
  Info info;
  Status st = StatPath(path, false, info);
  if (!st.ok()) return st;
  if ((info.mode & kTypeMask) != kTypeSymlink) return fail("readlink", path, ERROR_NOT_A_REPARSE_POINT);
  return RealPath(path, target);
}

Status MakeSymlink(const std::string& target, const std::string& linkPath) {
  Status st;
  std::wstring wt, wl;
  if (!wide("symlink", target, wt, st) || !wide("symlink", linkPath, wl, st)) return st;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const DWORD attrs = ::GetFileAttributesW(wt.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(wl.c_str(), wt.c_str(), flags)) return lastFail("symlink", linkPath);
  return {};
}

Status MakeHardLink(const std::string& existing, const std::string& linkPath) {
  Status st;
  std::wstring we, wl;
  if (!wide("link", existing, we, st) || !wide("link", linkPath, wl, st)) return st;
  if (!::CreateHardLinkW(wl.c_str(), we.c_str(), nullptr)) return lastFail("link", linkPath);
  return {};
}

Status VolumeOf(const std::string& path, VolumeInfo& out) {
  Status st;
  std::wstring w;
  if (!wide("statvfs", path, w, st)) return st;
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(w.c_str(), root, MAX_PATH)) return lastFail("statvfs", path);
  DWORD serial = 0, maxComponent = 0, fsFlags = 0;
  if (!::GetVolumeInformationW(root, nullptr, 0, &serial, &maxComponent, &fsFlags, nullptr, 0)) {
    return lastFail("statvfs", path);
  }
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!::GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters)) {
    return lastFail("statvfs", path);
  }
  ULARGE_INTEGER callerFree{}, total{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(root, &callerFree, &total, &totalFree)) return lastFail("statvfs", path);
  const std::uint64_t cluster = std::max<std::uint64_t>(std::uint64_t{sectorsPerCluster} * bytesPerSector, 1);
  out = VolumeInfo{};
  out.blockSize = cluster;
  out.fragmentSize = cluster;
  out.blocks = total.QuadPart / cluster;
  out.blocksFree = totalFree.QuadPart / cluster;
  out.blocksAvailable = callerFree.QuadPart / cluster;
  out.id = serial;
  out.flags = (fsFlags & FILE_READ_ONLY_VOLUME) ? 1 : 0;
  out.nameMax = maxComponent;
  return {};
}

Status WorkingDirectory(std::string& out) {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return lastFail("getcwd", ".");
  std::vector<wchar_t> buf(n + 1);
  n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0 || n >= buf.size()) return lastFail("getcwd", ".");
  out = WideToUtf8(std::wstring_view(buf.data(), n));
  return {};
}

Status HomeDirectory(std::string_view user, std::string& out) {
  if (!user.empty()) return unsupported("home directory of", user);
  wchar_t buf[MAX_PATH + 1] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", buf, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return Status{Code::kNotExist, "home directory: USERPROFILE is not set"};
  out = WideToUtf8(std::wstring_view(buf, n));
  return {};
}

std::string UserName(std::uint32_t) { return {}; }

std::string GroupName(std::uint32_t) { return {}; }

}  // namespace vexil::platform::native
