#include "platform/named_mutex.hpp"

#include <mutex>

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

}  // namespace vexil::platform
