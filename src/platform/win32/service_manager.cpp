// The service control manager behind platform::ServiceManager, and the service side of
// RunService.
//
//   registration (Create)   own process, automatic start, error control 0 ("ignore"), no load
//                           order group, no dependencies, no password; an empty account is
//                           LocalSystem. The description is a second call
//                           (SERVICE_CONFIG_DESCRIPTION); when it fails the new service is deleted
//                           again, so that a failed Create leaves nothing registered.
//   rewrite (ChangeConfig)  ChangeServiceConfigW with SERVICE_NO_CHANGE / null for everything it
//                           does not name, start type automatic; a named account gets the empty
//                           password the built-in accounts take; then the description.
//   recovery                SERVICE_CONFIG_FAILURE_ACTIONS (one restart action per delay, the reset
//                           period in seconds, no reboot message, no command), then
//                           SERVICE_CONFIG_FAILURE_ACTIONS_FLAG = 1 (non-crash failures count too).
//   errors                  the system's text; ERROR_SERVICE_DOES_NOT_EXIST (1060) and
//                           ERROR_SERVICE_MARKED_FOR_DELETE (1072) also carry the sentinels.
//
// The service side. The service control manager starts the program; RunService sees that (the
// parent process is services.exe) and runs StartServiceCtrlDispatcherW, which calls
// serviceMain on a thread of its own and the control handler on the thread that called it:
//
//   serviceMain                          control handler (dispatcher thread)
//   ---------------------------------    ----------------------------------
//   START_PENDING
//   run function on its own thread
//   RUNNING, accepts stop + shutdown
//   wait for: run result | control  <--  stop, shutdown, interrogate queued; others refused
//     result        -> STOPPED (0, or service-specific 1 on an error)
//     interrogate   -> report the current status again, keep waiting
//     stop/shutdown -> STOP_PENDING, cancel the context, wait stopWait for the result:
//                      STOPPED with 0, service-specific 1 (error) or 2 (no result in time)
//
// After the dispatcher returns, RunService ends the process with that status (0, 1 or 2), as the
// Linux service does. A run function that outlived its stop wait still runs then, so the process
// is ended without running anything more of this program.
#include "platform/service_manager.hpp"

#include <tlhelp32.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace vexil::platform {

namespace {

using win32::OwnedHandle;
using win32::ServiceHandle;
using win32::Utf8ToWide;
using win32::WideToUtf8;

// The system's text for a service manager failure, with the sentinels callers branch on.
Error serviceError(DWORD code) {
  Error text = win32::WindowsError(code);
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Error::Wrap(text.Message(), {ErrServiceDoesNotExist});
  if (code == ERROR_SERVICE_MARKED_FOR_DELETE) return Error::Wrap(text.Message(), {ErrServiceMarkedForDelete});
  return text;
}
Error lastServiceError() { return serviceError(::GetLastError()); }

// What a Service handle may do: everything the Service interface offers, nothing more.
constexpr DWORD kServiceAccess = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG |
                                 SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE | DELETE;

Error setDescription(SC_HANDLE service, const std::wstring& description) {
  SERVICE_DESCRIPTIONW info{};
  // The call only reads the text.
  info.lpDescription = const_cast<wchar_t*>(description.c_str());
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return lastServiceError();
  return {};
}

ServiceState stateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::kStopped;
    case SERVICE_START_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::kStopPending;
    case SERVICE_RUNNING:
      return ServiceState::kRunning;
    default:
      return ServiceState::kOther;
  }
}

std::string textOf(const wchar_t* text) { return text == nullptr ? std::string() : WideToUtf8(text); }

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE handle) : handle_(handle) {}

  Error Start() override {
    if (!::StartServiceW(handle_.get(), 0, nullptr)) return lastServiceError();
    return {};
  }

  Error Stop() override {
    SERVICE_STATUS status{};
    if (!::ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status)) return lastServiceError();
    return {};
  }

  Result<ServiceState> Query() override {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(handle_.get(), &status)) return lastServiceError();
    return stateOf(status.dwCurrentState);
  }

  Result<ServiceConfig> QueryConfig() override {
    DWORD needed = 0;
    std::vector<unsigned char> buffer;
    // The configuration can grow between the size query and the read: a few rounds at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
      buffer.resize(std::max<std::size_t>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      if (::QueryServiceConfigW(handle_.get(), config, static_cast<DWORD>(buffer.size()), &needed)) {
        ServiceConfig out;
        out.commandLine = textOf(config->lpBinaryPathName);
        out.displayName = textOf(config->lpDisplayName);
        out.account = textOf(config->lpServiceStartName);
        return out;
      }
      const DWORD code = ::GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER) return serviceError(code);
    }
    return serviceError(ERROR_INSUFFICIENT_BUFFER);
  }

  Error ChangeConfig(const ServiceDefinition& definition) override {
    auto commandLine = Utf8ToWide(definition.commandLine);
    if (!commandLine) return commandLine.error();
    auto displayName = Utf8ToWide(definition.displayName);
    if (!displayName) return displayName.error();
    auto description = Utf8ToWide(definition.description);
    if (!description) return description.error();
    auto account = Utf8ToWide(definition.account);
    if (!account) return account.error();
    // An account is written together with a password; LocalSystem and the other built-in
    // accounts take the empty one. No account keeps the registered one (and its password).
    const wchar_t* startName = account->empty() ? nullptr : account->c_str();
    const wchar_t* password = account->empty() ? nullptr : L"";
    if (!::ChangeServiceConfigW(handle_.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                commandLine->c_str(), nullptr, nullptr, nullptr, startName, password,
                                displayName->empty() ? nullptr : displayName->c_str())) {
      return lastServiceError();
    }
    return setDescription(handle_.get(), *description);
  }

  Error SetRecovery(const ServiceRecovery& recovery) override {
    constexpr std::int64_t kMaxMillis = std::numeric_limits<DWORD>::max();
    std::vector<SC_ACTION> actions;
    for (std::chrono::seconds delay : recovery.restartDelays) {
      const std::int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
      if (millis < 0 || millis > kMaxMillis) return Errorf("restart delay %ds is out of range", delay.count());
      actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(millis)});
    }
    if (recovery.resetPeriod.count() < 0 || recovery.resetPeriod.count() > kMaxMillis) {
      return Errorf("failure count reset period %ds is out of range", recovery.resetPeriod.count());
    }
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = static_cast<DWORD>(recovery.resetPeriod.count());
    info.lpRebootMsg = nullptr;
    info.lpCommand = nullptr;
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.empty() ? nullptr : actions.data();
    if (!::ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) return lastServiceError();
    return {};
  }

  Error SetNonCrashRecovery() override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!::ChangeServiceConfig2W(handle_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return lastServiceError();
    }
    return {};
  }

  Error Delete() override {
    if (!::DeleteService(handle_.get())) return lastServiceError();
    return {};
  }

 private:
  ServiceHandle handle_;
};

class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(SC_HANDLE handle) : handle_(handle) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    auto wide = Utf8ToWide(name);
    if (!wide) return wide.error();
    SC_HANDLE service = ::OpenServiceW(handle_.get(), wide->c_str(), kServiceAccess);
    if (service == nullptr) return lastServiceError();
    return std::unique_ptr<Service>(std::make_unique<WinService>(service));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceDefinition& definition) override {
    auto name = Utf8ToWide(definition.name);
    if (!name) return name.error();
    auto displayName = Utf8ToWide(definition.displayName);
    if (!displayName) return displayName.error();
    auto commandLine = Utf8ToWide(definition.commandLine);
    if (!commandLine) return commandLine.error();
    auto description = Utf8ToWide(definition.description);
    if (!description) return description.error();
    auto account = Utf8ToWide(definition.account);
    if (!account) return account.error();

    SC_HANDLE created = ::CreateServiceW(
        handle_.get(), name->c_str(), displayName->empty() ? nullptr : displayName->c_str(), kServiceAccess,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, commandLine->c_str(),
        /*lpLoadOrderGroup=*/nullptr, /*lpdwTagId=*/nullptr, /*lpDependencies=*/nullptr,
        account->empty() ? nullptr : account->c_str(), /*lpPassword=*/nullptr);
    if (created == nullptr) return lastServiceError();
    auto service = std::make_unique<WinService>(created);
    if (!description->empty()) {
      if (Error err = setDescription(created, *description)) {
        if (!::DeleteService(created)) return Join(err, Errorf("delete incomplete service: %w", lastServiceError()));
        return err;
      }
    }
    return std::unique_ptr<Service>(std::move(service));
  }

 private:
  ServiceHandle handle_;
};

// ---- the service side

// Wait hint of the start: the run function's thread is started right after it.
constexpr DWORD kStartWaitHintMillis = 10'000;

// One service per process: what serviceMain and the control handler share with RunService.
struct ServiceRun {
  std::wstring name;
  ServiceRunFunc run;
  RunServiceOptions options;

  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex statusMu;  // serialises SetServiceStatus and `status`
  SERVICE_STATUS status{};

  std::mutex mu;
  std::condition_variable changed;
  std::deque<DWORD> controls;    // stop, shutdown and interrogate requests not yet handled
  std::optional<Error> result;   // the run function's result (capacity 1)

  // Set by serviceMain for RunService.
  Error setupError;
  int exitStatus = 0;
  bool runAbandoned = false;
};

ServiceRun* g_run = nullptr;

void reportStatus(ServiceRun& s, DWORD state, DWORD accepted, DWORD waitHintMillis, int exitStatus = 0) {
  std::lock_guard lock(s.statusMu);
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = state;
  s.status.dwControlsAccepted = accepted;
  s.status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  s.status.dwWaitHint = pending ? waitHintMillis : 0;
  ::SetServiceStatus(s.statusHandle, &s.status);
}

void reportCurrent(ServiceRun& s) {
  std::lock_guard lock(s.statusMu);
  ::SetServiceStatus(s.statusHandle, &s.status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, void* /*eventData*/, void* context) {
  auto& s = *static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(s.mu);
      s.controls.push_back(control);
      s.changed.notify_all();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int exitStatusOf(const Error& result) { return result ? kServiceExitRunFailed : 0; }

DWORD clampMillis(std::chrono::milliseconds wait) {
  return static_cast<DWORD>(std::clamp<std::int64_t>(wait.count(), 0, 0xFFFFFFFE));
}

void WINAPI serviceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  ServiceRun& s = *g_run;
  s.statusHandle = ::RegisterServiceCtrlHandlerExW(s.name.c_str(), controlHandler, &s);
  if (s.statusHandle == nullptr) {
    s.setupError = Errorf("register service control handler: %w", win32::LastError());
    s.exitStatus = kServiceExitRunFailed;
    return;
  }
  reportStatus(s, SERVICE_START_PENDING, 0, kStartWaitHintMillis);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread owns copies of what it uses: after a stop that it outlives, nothing it touches
  // goes away until the process ends.
  std::thread runner([&s, run = s.run, ctx = ctx] {
    Error err = run(ctx);
    std::lock_guard lock(s.mu);
    s.result = std::move(err);
    s.changed.notify_all();
  });
  reportStatus(s, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);

  int exitStatus = 0;
  bool abandoned = false;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.changed.wait(lock, [&] { return s.result.has_value() || !s.controls.empty(); });
    if (s.result) {
      exitStatus = exitStatusOf(*s.result);
      break;
    }
    const DWORD control = s.controls.front();
    s.controls.pop_front();
    if (control == SERVICE_CONTROL_INTERROGATE) {
      lock.unlock();
      reportCurrent(s);
      lock.lock();
      continue;
    }
    // Stop or shutdown.
    lock.unlock();
    reportStatus(s, SERVICE_STOP_PENDING, 0, clampMillis(s.options.stopWait));
    cancel();
    lock.lock();
    if (s.changed.wait_for(lock, s.options.stopWait, [&] { return s.result.has_value(); })) {
      exitStatus = exitStatusOf(*s.result);
    } else {
      exitStatus = kServiceExitStopTimedOut;
      abandoned = true;
    }
    break;
  }
  lock.unlock();
  cancel();
  if (abandoned) {
    runner.detach();
  } else {
    runner.join();
  }
  s.exitStatus = exitStatus;
  s.runAbandoned = abandoned;
  reportStatus(s, SERVICE_STOPPED, 0, 0, exitStatus);
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect() {
  SC_HANDLE handle = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (handle == nullptr) return lastServiceError();
  return std::unique_ptr<ServiceManager>(std::make_unique<WinServiceManager>(handle));
}

// Started by the service control manager: the parent process is services.exe, by the name the
// process list gives (no access to the parent is needed). Windows runs services in session 0, but
// Wine runs every process, services too, in session 1, so the session is not asked. A false yes
// only makes the dispatcher fail, which RunService reports.
Result<bool> StartedByServiceManager() {
  OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return Errorf("list processes: %w", win32::LastError());
  const DWORD self = ::GetCurrentProcessId();
  std::vector<PROCESSENTRY32W> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    processes.push_back(entry);
  }
  auto find = [&](DWORD pid) -> const PROCESSENTRY32W* {
    for (const auto& p : processes) {
      if (p.th32ProcessID == pid) return &p;
    }
    return nullptr;
  };
  const PROCESSENTRY32W* me = find(self);
  if (me == nullptr) return Errorf("list processes: process %d is not listed", self);
  const PROCESSENTRY32W* parent = find(me->th32ParentProcessID);
  return parent != nullptr && SamePathText(WideToUtf8(parent->szExeFile), "services.exe");
}

Error RunService(const std::string& name, const ServiceRunFunc& run, const RunServiceOptions& options) {
  auto started = StartedByServiceManager();
  if (!started) return started.error();
  if (!*started) return run(Context::Background());

  auto wide = Utf8ToWide(name);
  if (!wide) return wide.error();
  if (g_run != nullptr) return Error::New("a service is already running in this process");
  // Lives until the process ends: a run function that outlives its stop wait still refers to it.
  auto* s = new ServiceRun;
  s->name = *wide;
  s->run = run;
  s->options = options;
  g_run = s;

  SERVICE_TABLE_ENTRYW table[] = {{s->name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    Error err = Errorf("start service control dispatcher: %w", win32::LastError());
    g_run = nullptr;
    delete s;
    return err;
  }
  if (s->setupError) return s->setupError;
  std::fflush(nullptr);
  if (s->runAbandoned) {
    // The run function still runs: nothing of this program may run after it (no exit handlers,
    // no static destructors under its feet).
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(s->exitStatus));
  }
  std::exit(s->exitStatus);
}

}  // namespace vexil::platform
