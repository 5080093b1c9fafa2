#include "platform/file_io.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/crypto.hpp"
#include "platform/path_clean.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

using win32::Utf8ToWide;
using win32::WideToUtf8;
using win32::WindowsError;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "<op> <path>: <text>"; a missing file or directory also carries ErrNotExist.
Error fileError(std::string_view op, const std::string& path, DWORD code) {
  Error sys = WindowsError(code);
  std::string text = std::string(op) + " " + path + ": " + sys.Message();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrap(std::move(text), {sys, ErrNotExist});
  }
  return Error::Wrap(std::move(text), {sys});
}

Error lastFileError(std::string_view op, const std::string& path) {
  return fileError(op, path, ::GetLastError());
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Length of the volume name: "C:" or "\\host\share".
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) &&
      !isSeparator(path[2]) && path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !isSeparator(path[n])) ++n;  // host
    if (n + 1 < path.size() && !isSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !isSeparator(path[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

Result<std::wstring> widePath(std::string_view op, const std::string& path) {
  auto wide = Utf8ToWide(path);
  if (!wide) return Errorf("%s %s: %w", op, path, wide.error());
  return wide;
}

}  // namespace

Result<File> File::CreateExclusive(const std::string& path, std::uint32_t /*mode*/) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFileError("open", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::OpenAppend(const std::string& path, std::uint32_t /*mode*/) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  // Append-only access: every write lands at the end.
  HANDLE h = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFileError("open", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

Result<File> File::OpenRead(const std::string& path) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFileError("open", path);
  return File(reinterpret_cast<std::intptr_t>(h), path);
}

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

Result<std::size_t> File::Read(std::span<std::uint8_t> buffer) {
  if (handle_ == kClosed) return fileError("read", path_, ERROR_INVALID_HANDLE);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(handleOf(handle_), buffer.data(), want, &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fileError("read", path_, code);
  }
  return static_cast<std::size_t>(n);
}

Error File::WriteAll(std::span<const std::uint8_t> data) {
  if (handle_ == kClosed) return fileError("write", path_, ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handleOf(handle_), data.data(), want, &n, nullptr)) {
      return lastFileError("write", path_);
    }
    data = data.subspan(n);
  }
  return {};
}

Error File::Sync() {
  if (handle_ == kClosed) return fileError("sync", path_, ERROR_INVALID_HANDLE);
  if (!::FlushFileBuffers(handleOf(handle_))) return lastFileError("sync", path_);
  return {};
}

Error File::Close() {
  if (handle_ == kClosed) return {};
  HANDLE h = handleOf(std::exchange(handle_, kClosed));
  if (!::CloseHandle(h)) return lastFileError("close", path_);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes) {
  auto file = File::OpenRead(path);
  if (!file) return file.error();
  std::string out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    if (out.size() + *n > maxBytes) {
      return Errorf("read %s: file is larger than %d bytes", path, maxBytes);
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

Error RenameOver(const std::string& from, const std::string& to) {
  auto wideFrom = widePath("rename", from);
  if (!wideFrom) return wideFrom.error();
  auto wideTo = widePath("rename", to);
  if (!wideTo) return wideTo.error();
  if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastFileError("rename", from + " " + to);
  }
  return {};
}

Error SyncDir(const std::string& /*dir*/) { return {}; }

Error RemoveFile(const std::string& path) {
  auto wide = widePath("remove", path);
  if (!wide) return wide.error();
  if (!::DeleteFileW(wide->c_str())) return lastFileError("remove", path);
  return {};
}

Error RemoveEmptyDir(const std::string& path) {
  auto wide = widePath("remove", path);
  if (!wide) return wide.error();
  if (!::RemoveDirectoryW(wide->c_str())) return lastFileError("remove", path);
  return {};
}

Error MakeDirs(const std::string& path, std::uint32_t mode) {
  auto wide = widePath("mkdir", path);
  if (!wide) return wide.error();
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fileError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string clean = CleanPath(path);
  const std::size_t volume = volumeLength(clean);
  std::size_t sep = clean.find_last_of('\\');
  if (sep != std::string::npos && sep > volume) {
    if (Error err = MakeDirs(clean.substr(0, sep), mode)) return err;
  }
  auto wideClean = widePath("mkdir", clean);
  if (!wideClean) return wideClean.error();
  if (!::CreateDirectoryW(wideClean->c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    attrs = ::GetFileAttributesW(wideClean->c_str());
    if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return {};
    }
    return fileError("mkdir", path, code);
  }
  return {};
}

bool PathExists(const std::string& path) {
  auto wide = Utf8ToWide(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string TempDir() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  if (n == 0 || n >= std::size(buffer)) return "C:\\Windows\\Temp";
  std::string dir = WideToUtf8(std::wstring_view(buffer, n));
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  if (prefix.find_first_of("\\/") != std::string_view::npos) {
    return Errorf("mkdirtemp %s: %w", prefix, Error::New("pattern contains path separator"));
  }
  const std::string dir = TempDir();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint8_t bytes[4];
    if (Error err = FillRandom(bytes)) return Errorf("mkdirtemp %s: %w", dir, err);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    std::string path = JoinPath({dir, std::string(prefix) + std::to_string(value)});
    auto wide = widePath("mkdirtemp", path);
    if (!wide) return wide.error();
    if (::CreateDirectoryW(wide->c_str(), nullptr)) return path;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return fileError("mkdirtemp", path, code);
  }
  return Errorf("mkdirtemp %s: %w", dir, Error::New("too many attempts"));
}

std::optional<std::string> LookupEnv(const std::string& name) {
  auto wideName = Utf8ToWide(name);
  if (!wideName) return std::nullopt;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wideName->c_str(), buffer.data(),
                                        static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return WideToUtf8(std::wstring_view(buffer.data(), n));
    buffer.resize(n);
  }
}

bool IsAbsPath(std::string_view path) {
  const std::size_t volume = volumeLength(path);
  if (volume == 0) return false;
  if (volume > 2) return true;  // UNC
  return path.size() > 2 && isSeparator(path[2]);
}

std::string CleanPath(std::string_view path) {
  std::string normal(path);
  std::replace(normal.begin(), normal.end(), '/', '\\');
  const std::size_t volume = volumeLength(normal);
  std::string_view rest = std::string_view(normal).substr(volume);
  const bool rooted = !rest.empty() && rest.front() == '\\';
  std::string cleaned = detail::cleanPathElements(rest, '\\', rooted);
  if (cleaned.empty()) {
    if (volume > 2) return normal.substr(0, volume) + "\\";
    return normal.substr(0, volume) + ".";
  }
  return normal.substr(0, volume) + cleaned;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty() && !isSeparator(joined.back())) joined.push_back('\\');
    joined += e;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

Result<std::string> AbsPath(const std::string& path) {
  if (path.empty()) return AbsPath(".");
  auto wide = Utf8ToWide(path);
  if (!wide) return wide.error();
  DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return win32::LastError();
  std::vector<wchar_t> buffer(n + 1);
  n = ::GetFullPathNameW(wide->c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (n == 0 || n >= buffer.size()) return win32::LastError();
  return CleanPath(WideToUtf8(std::wstring_view(buffer.data(), n)));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(std::min(volumeLength(path), path.size()));
  std::size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  if (path.empty()) return "\\";
  return std::string(path);
}

bool SamePathText(std::string_view a, std::string_view b) {
  auto wa = Utf8ToWide(a);
  auto wb = Utf8ToWide(b);
  if (!wa || !wb) return false;
  return ::CompareStringOrdinal(wa->c_str(), static_cast<int>(wa->size()), wb->c_str(),
                                static_cast<int>(wb->size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vexil::platform
