#include "platform/detached_shell.hpp"

#include <vector>

#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

// "<system directory>\cmd.exe".
Result<std::wstring> systemInterpreter() {
  std::vector<wchar_t> dir(MAX_PATH);
  for (;;) {
    const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return win32::LastError();
    if (n < dir.size()) return std::wstring(dir.data(), n) + L"\\cmd.exe";
    dir.resize(n + 1);
  }
}

// Whether this process runs in a job whose members may leave it.
bool jobAllowsBreakaway() {
  BOOL inJob = FALSE;
  if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &inJob) || !inJob) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr)) {
    return false;
  }
  return (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

}  // namespace

Result<ProcessId> SpawnDetachedShell(const std::string& command, const std::string& workingDir) {
  auto fail = [](const Error& cause) { return Errorf("start cmd.exe: %w", cause); };
  auto program = systemInterpreter();
  if (!program) return fail(program.error());
  auto text = win32::Utf8ToWide(command);
  if (!text) return fail(text.error());
  auto dir = win32::Utf8ToWide(workingDir);
  if (!dir) return fail(dir.error());
  std::wstring line = L"cmd.exe /d /q /v:off /s /c \"" + *text + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  if (jobAllowsBreakaway()) flags |= CREATE_BREAKAWAY_FROM_JOB;
  if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, dir->c_str(), &si,
                        &pi)) {
    return fail(win32::LastError());
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<ProcessId>(pi.dwProcessId);
}

}  // namespace vexil::platform
