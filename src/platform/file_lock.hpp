#pragma once
// Exclusive locks between processes on the first byte of a lock file, taken without waiting and
// held until released or until the holding process ends (the spool's "queue.lock", the
// maintenance "operation.lock").
//
//   auto lock = FileLock::TryLock(JoinPath({dir, "operation.lock"}), 0600);
//   if (!lock && Is(lock.error(), ErrLockHeld)) ...   // someone else holds it
//   lock->Release();                                  // or let it go out of scope
//
// The lock belongs to the open file, not to the process: a second TryLock of the same file in
// the same process is refused like one from another process.
// Windows: LockFileEx (exclusive, fail immediately) on byte 0; a lock held elsewhere is
// ERROR_LOCK_VIOLATION. Linux: an open-file-description lock (F_OFD_SETLK) on byte 0.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace vexil::platform {

// Another open file holds the lock.
inline const Error ErrLockHeld = NewSentinel("file is locked by another holder");

class FileLock {
 public:
  // Opens `path` for reading and writing, creating it with `mode` (Linux; less the umask) when
  // missing, and locks its first byte. A symbolic link (Windows: any reparse point) at the path
  // is refused. Failures read "lock <path>: <system text>"; a lock held elsewhere also carries
  // ErrLockHeld (test with Is).
  static Result<FileLock> TryLock(const std::string& path, std::uint32_t mode);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases

  // Unlocks and closes the file once; later calls do nothing and succeed.
  Error Release();

  const std::string& Path() const { return path_; }

 private:
  FileLock(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // file descriptor (Linux) or HANDLE (Windows)
  std::string path_;
};

}  // namespace vexil::platform
