#pragma once
// Named mutexes: machine-wide ("Global\" names) or per-session ("Local\" names, the default
// for a name without a namespace) claims that are never waited on. Ownership means having
// created the mutex; a second creator is told it does not own it.
//
// Windows: CreateMutexW without taking the mutex; ERROR_ALREADY_EXISTS means another holder.
// Linux: an exclusive non-blocking flock on a lock file named after the part behind the
// backslash, under /run/vexil for Global names and under the temp dir's vexil-locks-<uid> for
// Local names. The claim ends when the object is released or destroyed.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexil::platform {

class NamedMutex {
 public:
  // Creates or opens the mutex. A mutex that another holder has is no error: Owned() is false.
  // Failures carry the system's text; callers add their own context.
  static Result<NamedMutex> Create(std::string_view name);

  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();  // releases

  // True when this object created (and so holds) the mutex.
  bool Owned() const;
  const std::string& Name() const;

  // Closes the handle once; later calls do nothing and succeed. Thread-safe.
  Error Release();

  struct Impl;

 private:
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A named mutex taken without waiting, held by the thread that took it until Release (or the
// destructor, which must run on that thread on Windows).
//
//   Result<HeldMutex> lock = TryLockNamedMutex("Global\\VexilHostLifecycleV1", "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
//   if (!lock && Is(lock.error(), ErrMutexHeld)) ...   // another process holds it
//
// Windows: CreateMutexW (or open, when it exists) with the given SDDL security descriptor, not
// inheritable, then WaitForSingleObject(0); an abandoned mutex (its holder ended without releasing)
// counts as taken. Linux: the same exclusive flock as NamedMutex; the descriptor is not used (the
// lock directory's own protection stands for it).
inline const Error ErrMutexHeld = NewSentinel("mutex is held by another owner");
class HeldMutex {
 public:
  HeldMutex(HeldMutex&&) noexcept;
  HeldMutex& operator=(HeldMutex&&) noexcept;
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  ~HeldMutex();
  Error Release();  // once; later calls do nothing
  struct Impl;
  explicit HeldMutex(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};
Result<HeldMutex> TryLockNamedMutex(std::string_view name, std::string_view securityDescriptor);

// A mutex name split into its namespace and object name.
struct MutexName {
  bool global = false;
  std::string object;
};
// Splits "Global\x", "Local\x" or a bare "x" (Local). Refuses any other namespace and object
// names that could leave the lock directory: empty, ".", "..", or holding "/", "\" or NUL.
Result<MutexName> parseMutexName(std::string_view name);

}  // namespace vexil::platform
