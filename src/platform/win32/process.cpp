#include "platform/process.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

using win32::LastError;
using win32::Utf8ToWide;
using win32::WindowsError;

using win32::OwnedHandle;

DWORD clampMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  // INFINITE (0xFFFFFFFF) would never return: the longest finite wait is one below it.
  return static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), 0xFFFFFFFE));
}

// The program and its arguments as one command line that CommandLineToArgvW (and the C
// runtime) split back into the same words.
Result<std::wstring> commandLine(const SpawnOptions& options) {
  std::string line = quoteWindowsArg(options.program);
  for (const auto& arg : options.args) {
    line.push_back(' ');
    line += quoteWindowsArg(arg);
  }
  return Utf8ToWide(line);
}

Error startError(const SpawnOptions& options, Error cause) {
  return Errorf("start %s: %w", options.program, cause);
}

// An inheritable handle for one standard stream of a child.
Result<OwnedHandle> childStdHandle(StdioMode mode, DWORD which) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (mode == StdioMode::kNull) {
    const DWORD access = which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE;
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    return OwnedHandle(h);
  }
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return LastError();
  }
  return OwnedHandle(dup);
}

}  // namespace

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

struct Child::Impl {
  OwnedHandle process;
  OwnedHandle job;  // killed with its last handle
  DWORD pid = 0;
  std::mutex mu;
  std::optional<int> exitCode;
};

Result<Child> Child::Spawn(const SpawnOptions& options) {
  auto program = Utf8ToWide(options.program);
  if (!program) return startError(options, program.error());
  auto line = commandLine(options);
  if (!line) return startError(options, line.error());

  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return startError(options, LastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return startError(options, LastError());
  }

  // Standard streams are passed only when one of them is redirected; then exactly these three
  // handles are inherited, nothing else.
  const bool redirect = options.stdinMode != StdioMode::kInherit ||
                        options.stdoutMode != StdioMode::kInherit ||
                        options.stderrMode != StdioMode::kInherit;
  OwnedHandle streams[3];
  std::vector<HANDLE> inherit;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<char> attrBuffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (redirect) {
    const StdioMode modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      auto h = childStdHandle(modes[i], which[i]);
      if (!h) return startError(options, h.error());
      streams[i] = std::move(*h);
      if (streams[i].valid()) inherit.push_back(streams[i].get());
    }
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = streams[0].get();
    si.StartupInfo.hStdOutput = streams[1].get();
    si.StartupInfo.hStdError = streams[2].get();
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuffer.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
      return startError(options, LastError());
    }
    if (!inherit.empty() &&
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      Error err = LastError();
      ::DeleteProcThreadAttributeList(attrs);
      return startError(options, err);
    }
    si.lpAttributeList = attrs;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION pi{};
  std::wstring cmd = std::move(*line);  // CreateProcessW may write into the buffer
  const BOOL created =
      ::CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr,
                       redirect && !inherit.empty() ? TRUE : FALSE, flags, nullptr, nullptr,
                       &si.StartupInfo, &pi);
  const DWORD createError = ::GetLastError();
  if (attrs != nullptr) ::DeleteProcThreadAttributeList(attrs);
  if (!created) return startError(options, WindowsError(createError));

  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    Error err = LastError();
    ::TerminateProcess(process.get(), 1);
    return startError(options, err);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error err = LastError();
    ::TerminateJobObject(job.get(), 1);
    return startError(options, err);
  }

  auto impl = std::make_unique<Impl>();
  impl->process = std::move(process);
  impl->job = std::move(job);
  impl->pid = pi.dwProcessId;
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (impl_) (void)Kill();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Child::~Child() {
  if (impl_) (void)Kill();
}

ProcessId Child::Pid() const { return impl_ ? static_cast<ProcessId>(impl_->pid) : 0; }

Result<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (!impl_) return Error::New("wait: no process");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->exitCode) return *impl_->exitCode;
  }
  const DWORD rc = ::WaitForSingleObject(impl_->process.get(), clampMillis(timeout));
  if (rc == WAIT_TIMEOUT) return ErrProcessWaitTimedOut;
  if (rc != WAIT_OBJECT_0) return Errorf("wait for process %d: %w", impl_->pid, LastError());
  DWORD code = 0;
  if (!::GetExitCodeProcess(impl_->process.get(), &code)) {
    return Errorf("wait for process %d: %w", impl_->pid, LastError());
  }
  std::lock_guard lock(impl_->mu);
  impl_->exitCode = static_cast<int>(code);
  return *impl_->exitCode;
}

Error Child::Kill() {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  if (impl_->exitCode || !impl_->job.valid()) return {};
  if (!::TerminateJobObject(impl_->job.get(), 1)) {
    return Errorf("kill process %d: %w", impl_->pid, LastError());
  }
  return {};
}

Result<ProcessId> SpawnDetached(const SpawnOptions& options) {
  auto program = Utf8ToWide(options.program);
  if (!program) return startError(options, program.error());
  auto line = commandLine(options);
  if (!line) return startError(options, line.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = std::move(*line);
  // No console, its own process group, no inherited handles: it outlives this process.
  if (!::CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si,
                        &pi)) {
    return startError(options, LastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<ProcessId>(pi.dwProcessId);
}

ProcessExitWait WaitForProcessExit(ProcessId pid, std::chrono::milliseconds timeout) {
  using Outcome = ProcessExitWait::Outcome;
  if (pid < 0 || pid > static_cast<ProcessId>(0xFFFFFFFF)) return {Outcome::kExited, {}};
  OwnedHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return {Outcome::kExited, {}};  // no such process
    return {Outcome::kOpenFailed, WindowsError(code)};
  }
  const DWORD rc = ::WaitForSingleObject(process.get(), clampMillis(timeout));
  if (rc == WAIT_OBJECT_0) return {Outcome::kExited, {}};
  if (rc == WAIT_TIMEOUT) return {Outcome::kTimedOut, {}};
  return {Outcome::kWaitFailed, LastError()};
}

Error ScheduleDeleteAtReboot(const std::string& path) {
  auto wide = Utf8ToWide(path);
  if (!wide) return wide.error();
  if (!::MoveFileExW(wide->c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) return LastError();
  return {};
}

}  // namespace vexil::platform
