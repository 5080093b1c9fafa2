#include "platform/process_identity.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"
// After windows.h (through handle.hpp), which it needs.
#include <tlhelp32.h>

namespace vexil::platform {

namespace {

using win32::OwnedHandle;
using win32::WindowsError;

// OpenProcess reports a process id that names nothing as an invalid parameter.
Error openError(ProcessId pid, DWORD code) {
  if (code == ERROR_INVALID_PARAMETER) return Errorf("open process %d: %w", pid, ErrNoSuchProcess);
  return Errorf("open process %d: %w", pid, WindowsError(code));
}

Result<OwnedHandle> openProcess(ProcessId pid, DWORD access) {
  if (pid < 0 || pid > static_cast<ProcessId>(0xFFFFFFFF)) {
    return Errorf("open process %d: %w", pid, ErrNoSuchProcess);
  }
  OwnedHandle process(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return openError(pid, ::GetLastError());
  return process;
}

Result<std::uint64_t> creationTimeOf(HANDLE process, ProcessId pid) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return Errorf("read times of process %d: %w", pid, win32::LastError());
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

Result<std::string> imageOf(HANDLE process, ProcessId pid) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      return win32::WideToUtf8(std::wstring_view(buffer.data(), size));
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) {
      return Errorf("read image of process %d: %w", pid, WindowsError(code));
    }
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, 32768));
  }
}

DWORD clampMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), 0xFFFFFFFE));
}

}  // namespace

Result<std::uint64_t> ProcessCreationTime(ProcessId pid) {
  auto process = openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return process.error();
  return creationTimeOf(process->get(), pid);
}

Result<ProcessIdentity> CurrentProcessIdentity() {
  const ProcessId pid = CurrentProcessId();
  auto created = creationTimeOf(::GetCurrentProcess(), pid);
  if (!created) return created.error();
  return ProcessIdentity{pid, *created};
}

ProcessId ParentProcessId() {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return 0;
  const DWORD self = ::GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return static_cast<ProcessId>(entry.th32ParentProcessID);
  }
  return 0;
}

Result<std::string> ProcessImagePath(ProcessId pid) {
  auto process = openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return process.error();
  return imageOf(process->get(), pid);
}

Result<ProcessDescription> DescribeProcess(ProcessId pid) {
  auto process = openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return process.error();
  auto created = creationTimeOf(process->get(), pid);
  if (!created) return created.error();
  auto image = imageOf(process->get(), pid);
  if (!image) return image.error();
  return ProcessDescription{ProcessIdentity{pid, *created}, std::move(*image)};
}

Result<ProcessHandle> ProcessHandle::Open(ProcessId pid) {
  auto process = openProcess(pid, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process) return process.error();
  return ProcessHandle(reinterpret_cast<std::intptr_t>(process->release()), pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), pid_(other.pid_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
    pid_ = other.pid_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (handle_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<std::uint64_t> ProcessHandle::CreationTime() const {
  return creationTimeOf(reinterpret_cast<HANDLE>(handle_), pid_);
}

Result<bool> ProcessHandle::WaitExit(std::chrono::milliseconds timeout) const {
  const DWORD rc = ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), clampMillis(timeout));
  if (rc == WAIT_OBJECT_0) return true;
  if (rc == WAIT_TIMEOUT) return false;
  return Errorf("wait for process %d: %w", pid_, win32::LastError());
}

}  // namespace vexil::platform
