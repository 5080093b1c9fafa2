#include "platform/command_process.hpp"

#include <atomic>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "platform/process.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace asio = boost::asio;

namespace {

using win32::LastError;
using win32::OwnedHandle;
using win32::Utf8ToWide;
using win32::WindowsError;

struct PipeEnds {
  OwnedHandle ours;   // overlapped
  OwnedHandle child;  // inheritable
};

enum class PipeDirection { kFromChild, kToChild };

// An anonymous-style pipe whose end on our side supports overlapped I/O (CreatePipe's does not).
Result<PipeEnds> makePipe(PipeDirection direction) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\vexil-command-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  const bool fromChild = direction == PipeDirection::kFromChild;
  PipeEnds ends;
  ends.ours = OwnedHandle(::CreateNamedPipeW(
      name.c_str(), (fromChild ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                        FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, fromChild ? 0 : 64 * 1024,
      fromChild ? 64 * 1024 : 0, 0, nullptr));
  if (!ends.ours.valid()) return LastError();
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ends.child = OwnedHandle(::CreateFileW(name.c_str(), fromChild ? GENERIC_WRITE : GENERIC_READ, 0, &sa,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ends.child.valid()) return LastError();
  return ends;
}

// The executable a bare program name stands for, from the absolute entries of PATH; ".exe" is
// added to a name without an extension. The working directory is never searched.
Result<std::wstring> lookPath(const std::string& program) {
  auto wide = Utf8ToWide(program);
  if (!wide) return wide.error();
  if (wide->find_first_of(L"\\/:") != std::wstring::npos) return *wide;
  std::wstring name = *wide;
  if (name.find(L'.') == std::wstring::npos) name += L".exe";
  DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  if (size > 0) path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::wstring_view entries = path;
  while (!entries.empty()) {
    auto semi = entries.find(L';');
    std::wstring dir(entries.substr(0, semi));
    entries = semi == std::wstring_view::npos ? std::wstring_view{} : entries.substr(semi + 1);
    if (!dir.empty() && dir.front() == L'"' && dir.back() == L'"' && dir.size() >= 2) dir = dir.substr(1, dir.size() - 2);
    const bool absolute = dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/');
    if (!absolute) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    std::wstring candidate = dir + name;
    const DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return Errorf("executable file %q not found in PATH", program);
}

// "A=b\0C=d\0\0" for CREATE_UNICODE_ENVIRONMENT.
Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& entry : env) {
    auto wide = Utf8ToWide(entry);
    if (!wide) return wide.error();
    block += *wide;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

class WindowsCommandProcess final : public CommandProcess {
 public:
  WindowsCommandProcess(asio::any_io_executor ex, OwnedHandle job, HANDLE process, HANDLE in, HANDLE out, HANDLE err)
      : job_(std::move(job)), process_(ex, process), stdin_(ex), stdout_(ex, out), stderr_(ex, err) {
    if (in != nullptr) stdin_.assign(in);
  }

  ~WindowsCommandProcess() override {
    if (!exitCode_) {
      Kill();
      return;
    }
    // The command has exited: what it started (Start-Process setup.exe, say) outlives it. The
    // job keeps them together but no longer ends them when its last handle closes.
    if (job_.valid()) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      if (!::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) Kill();
    }
  }

  asio::awaitable<Result<std::size_t>> ReadStdout(std::span<std::uint8_t> buffer) override {
    co_return co_await read(stdout_, buffer);
  }
  asio::awaitable<Result<std::size_t>> ReadStderr(std::span<std::uint8_t> buffer) override {
    co_return co_await read(stderr_, buffer);
  }

  asio::awaitable<Error> WriteStdin(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return Error{};
    if (!stdin_.is_open()) co_return ErrStdinClosed;
    boost::system::error_code ec;
    co_await asio::async_write(stdin_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && !stdin_.is_open()) co_return ErrStdinClosed;
    if (ec) co_return Errorf("write process input: %s", ec.message());
    co_return Error{};
  }

  void CloseStdin() override {
    boost::system::error_code ec;
    stdin_.close(ec);
  }

  asio::awaitable<Result<int>> Wait() override {
    if (!exitCode_) {
      boost::system::error_code ec;
      co_await process_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Errorf("wait for process: %s", ec.message());
      DWORD code = 0;
      if (!::GetExitCodeProcess(process_.native_handle(), &code)) co_return Errorf("wait for process: %w", LastError());
      exitCode_ = static_cast<int>(code);
    }
    co_return *exitCode_;
  }

  void Kill() override {
    if (job_.valid()) ::TerminateJobObject(job_.get(), 1);
  }

 private:
  static asio::awaitable<Result<std::size_t>> read(asio::windows::stream_handle& h, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    boost::system::error_code ec;
    std::size_t n = co_await h.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return ErrPipeEnded;
    if (ec) co_return Errorf("read process output: %s", ec.message());
    co_return n;
  }

  OwnedHandle job_;  // killed with its last handle while the command runs
  asio::windows::object_handle process_;
  asio::windows::stream_handle stdin_;  // closed without a pipe
  asio::windows::stream_handle stdout_;
  asio::windows::stream_handle stderr_;
  std::optional<int> exitCode_;
};

Error startError(const CommandOptions& options, Error cause) { return Errorf("start %s: %w", options.program, cause); }

}  // namespace

Result<std::unique_ptr<CommandProcess>> CommandProcess::Start(asio::any_io_executor ex, const CommandOptions& options) {
  auto program = lookPath(options.program);
  if (!program) return startError(options, program.error());
  std::string lineText = quoteWindowsArg(options.program);
  for (const auto& arg : options.args) {
    lineText.push_back(' ');
    lineText += quoteWindowsArg(arg);
  }
  auto line = Utf8ToWide(lineText);
  if (!line) return startError(options, line.error());
  std::optional<std::wstring> dir;
  if (!options.dir.empty()) {
    auto wide = Utf8ToWide(options.dir);
    if (!wide) return startError(options, wide.error());
    dir = std::move(*wide);
  }
  std::optional<std::wstring> env;
  if (!options.env.empty()) {
    auto block = environmentBlock(options.env);
    if (!block) return startError(options, block.error());
    env = std::move(*block);
  }

  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return startError(options, LastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Breakaway is allowed: a helper that must outlive its starter (the removal helper a revoked
  // worker starts) leaves the job explicitly (CREATE_BREAKAWAY_FROM_JOB), as a Linux process can
  // leave its process group; everything else stays in the job and ends with it.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return startError(options, LastError());
  }

  auto out = makePipe(PipeDirection::kFromChild);
  if (!out) return startError(options, out.error());
  auto err = makePipe(PipeDirection::kFromChild);
  if (!err) return startError(options, err.error());
  PipeEnds in;
  if (options.pipeStdin) {
    auto made = makePipe(PipeDirection::kToChild);
    if (!made) return startError(options, made.error());
    in = std::move(*made);
  } else {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in.child = OwnedHandle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in.child.valid()) return startError(options, LastError());
  }
  OwnedHandle& input = in.child;

  // Exactly the three standard handles are inherited, nothing else.
  HANDLE inherit[3] = {input.get(), out->child.get(), err->child.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuffer(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return startError(options, LastError());
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr)) {
    Error e = LastError();
    ::DeleteProcThreadAttributeList(attrs);
    return startError(options, e);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = out->child.get();
  si.StartupInfo.hStdError = err->child.get();
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  std::wstring cmd = std::move(*line);  // CreateProcessW may write into the buffer
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  const BOOL created = ::CreateProcessW(program->c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                                        env ? env->data() : nullptr, dir ? dir->c_str() : nullptr,
                                        &si.StartupInfo, &pi);
  const DWORD createError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!created) return startError(options, WindowsError(createError));
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  input.reset();
  out->child.reset();
  err->child.reset();
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    Error e = LastError();
    ::TerminateProcess(process.get(), 1);
    return startError(options, e);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error e = LastError();
    ::TerminateJobObject(job.get(), 1);
    return startError(options, e);
  }
  return std::unique_ptr<CommandProcess>(new WindowsCommandProcess(
      ex, std::move(job), process.release(), in.ours.valid() ? in.ours.release() : nullptr, out->ours.release(),
      err->ours.release()));
}

}  // namespace vexil::platform
