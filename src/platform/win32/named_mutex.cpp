#include "platform/named_mutex.hpp"

#include <mutex>

#include "platform/win32/windows.hpp"

#include <sddl.h>

#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

struct NamedMutex::Impl {
  std::string name;
  bool owned = false;
  std::mutex mu;
  HANDLE handle = nullptr;
};

Result<NamedMutex> NamedMutex::Create(std::string_view name) {
  auto wide = win32::Utf8ToWide(name);
  if (!wide) return wide.error();
  // Created without taking it: ownership is having created the object, and it lasts until
  // every handle to it is closed.
  HANDLE handle = ::CreateMutexW(nullptr, FALSE, wide->c_str());
  const DWORD code = ::GetLastError();
  if (handle == nullptr) return win32::WindowsError(code);

  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->owned = code != ERROR_ALREADY_EXISTS;
  impl->handle = handle;
  return NamedMutex(std::move(impl));
}

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
NamedMutex::~NamedMutex() {
  if (impl_) (void)Release();
}

bool NamedMutex::Owned() const { return impl_ && impl_->owned; }

const std::string& NamedMutex::Name() const {
  static const std::string kNone;
  return impl_ ? impl_->name : kNone;
}

Error NamedMutex::Release() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->handle == nullptr) return {};
  HANDLE handle = impl_->handle;
  impl_->handle = nullptr;
  if (!::CloseHandle(handle)) return win32::LastError();
  return {};
}

// A Windows mutex belongs to the thread that took it: only that thread can release it, and when
// it ends holding it the mutex is "abandoned" and goes to the next thread that waits for it.
struct HeldMutex::Impl {
  std::string name;
  std::mutex mu;
  HANDLE handle = nullptr;
};

Result<HeldMutex> TryLockNamedMutex(std::string_view name, std::string_view securityDescriptor) {
  auto wideName = win32::Utf8ToWide(name);
  if (!wideName) return wideName.error();
  auto wideSddl = win32::Utf8ToWide(securityDescriptor);
  if (!wideSddl) return wideSddl.error();
  // (Converted here rather than through the protected-node helpers, which would link the
  // protected-node guards into every program that takes a mutex.)
  win32::LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wideSddl->c_str(), SDDL_REVISION_1,
                                                             descriptor.out<void>(), nullptr)) {
    return Errorf("build security descriptor: %w", win32::LastError());
  }
  // Not inheritable: a child process must not keep the mutex alive after its holder.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // Creates the mutex, or opens it when it exists (ERROR_ALREADY_EXISTS with a valid handle;
  // the descriptor then is the creator's).
  win32::OwnedHandle handle(::CreateMutexW(&attributes, FALSE, wideName->c_str()));
  if (!handle.valid()) return win32::LastError();

  switch (::WaitForSingleObject(handle.get(), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // the last holder ended without releasing it: taken all the same
      break;
    case WAIT_TIMEOUT:
      return ErrMutexHeld;
    default:
      return win32::LastError();
  }
  auto impl = std::make_unique<HeldMutex::Impl>();
  impl->name = std::string(name);
  impl->handle = handle.release();
  return HeldMutex(std::move(impl));
}

HeldMutex::HeldMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldMutex::HeldMutex(HeldMutex&&) noexcept = default;
HeldMutex& HeldMutex::operator=(HeldMutex&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)Release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
HeldMutex::~HeldMutex() {
  if (impl_) (void)Release();
}

Error HeldMutex::Release() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->handle == nullptr) return {};
  HANDLE handle = impl_->handle;
  impl_->handle = nullptr;
  // On another thread ReleaseMutex fails (ERROR_NOT_OWNER) and the mutex stays taken until the
  // owning thread ends; the handle is closed either way.
  Error released;
  if (!::ReleaseMutex(handle)) released = Errorf("release mutex %s: %w", impl_->name, win32::LastError());
  Error closed;
  if (!::CloseHandle(handle)) closed = Errorf("close mutex %s: %w", impl_->name, win32::LastError());
  return Join(released, closed);
}

}  // namespace vexil::platform
