#include "platform/file_lock.hpp"

#include <utility>

#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

Error lockError(const std::string& path, DWORD code) {
  Error sys = win32::WindowsError(code);
  std::string text = "lock " + path + ": " + sys.Message();
  if (code == ERROR_LOCK_VIOLATION) return Error::Wrap(std::move(text), {sys, ErrLockHeld});
  return Error::Wrap(std::move(text), {sys});
}

HANDLE handleOf(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<FileLock> FileLock::TryLock(const std::string& path, std::uint32_t /*mode*/) {
  auto wide = win32::Utf8ToWide(path);
  if (!wide) return Errorf("lock %s: %w", path, wide.error());
  // A reparse point is opened as itself, so that it can be refused instead of followed.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lockError(path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return lockError(path, code);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return Errorf("lock %s: not a regular file", path);
  }
  OVERLAPPED at{};  // byte 0
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return lockError(path, code);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h), path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { (void)Release(); }

Error FileLock::Release() {
  if (handle_ == kClosed) return {};
  HANDLE h = handleOf(std::exchange(handle_, kClosed));
  OVERLAPPED at{};
  // Unlocked explicitly: the system releases the locks of a closed handle only eventually.
  const BOOL unlocked = ::UnlockFileEx(h, 0, 1, 0, &at);
  const DWORD unlockError = unlocked ? ERROR_SUCCESS : ::GetLastError();
  if (!::CloseHandle(h)) return lockError(path_, ::GetLastError());
  if (!unlocked) return lockError(path_, unlockError);
  return {};
}

}  // namespace vexil::platform
