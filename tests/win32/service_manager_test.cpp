// The service control manager through platform::ServiceManager, with real services whose image is
// win32_service_program.exe (service_program.cpp): a program that runs RunService with the run
// function its arguments choose and reports through files. The exit codes the service reports are
// read back from the service control manager itself, and so are the settings.
//
// What Wine (8.0) ignores or lacks, where these tests meet it:
// - Failure actions: ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS) succeeds but stores
//   nothing (QueryServiceConfig2W answers ERROR_INVALID_LEVEL for it), so nothing restarts a
//   failed service; SERVICE_CONFIG_FAILURE_ACTIONS_FLAG is refused with ERROR_INVALID_LEVEL, so
//   SetNonCrashRecovery fails there. RecoveryActionsAreStored skips itself under Wine.
// - Sessions: Wine runs every process in session 1, services too; StartedByServiceManager goes by
//   the parent process (services.exe), which holds on both.
// - Accounts: the service process runs as the Wine user whatever account is registered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.hpp"
#include "hostservice/removal.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"

namespace vexil::win32test {
namespace {

using namespace std::chrono_literals;
using platform::Service;
using platform::ServiceDefinition;
using platform::ServiceManager;
using platform::ServiceState;
using platform::win32::OwnedHandle;
using platform::win32::ServiceHandle;
using platform::win32::Utf8ToWide;
using platform::win32::WideToUtf8;

std::string serviceProgram() { return platform::JoinPath({SelfPath(), "..", VEXIL_WIN32_SERVICE_PROGRAM}); }

// The command line the service control manager starts: the program in quotation marks (as
// repair writes it) and its arguments.
std::string serviceCommand(const std::string& mode, const std::string& dir, const std::string& name) {
  return "\"" + serviceProgram() + "\" " + mode + " " + platform::quoteWindowsArg(dir) + " " + name;
}

std::string systemText(DWORD code) { return platform::win32::WindowsError(code).Message(); }

const char* stateName(ServiceState state) {
  switch (state) {
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStartPending:
      return "start pending";
    case ServiceState::kStopPending:
      return "stop pending";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kOther:
      return "other";
  }
  return "?";
}

// Polls the service's state (at most 60 seconds) until it is `want`; the last state read, or
// the query's error text.
std::string waitForState(Service& service, ServiceState want) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = service.Query();
    if (!state) return "query: " + state.error().Message();
    if (*state == want) return stateName(want);
    last = stateName(*state);
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

// A raw handle of the service with every right, for what the interface does not offer.
std::unique_ptr<ServiceHandle> rawService(const std::string& name) {
  auto wide = Utf8ToWide(name);
  if (!wide) return nullptr;
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return nullptr;
  SC_HANDLE h = ::OpenServiceW(manager.get(), wide->c_str(), SERVICE_ALL_ACCESS);
  if (h == nullptr) return nullptr;
  return std::make_unique<ServiceHandle>(h);
}

struct RawConfig {
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  std::string binaryPath, loadOrderGroup, dependencies, account, displayName, description;
};

// The registered configuration as QueryServiceConfigW and QueryServiceConfig2W report it.
std::optional<RawConfig> rawConfig(const std::string& name) {
  auto service = rawService(name);
  if (!service) return std::nullopt;
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service->get(), config, static_cast<DWORD>(buffer.size()), &needed)) return std::nullopt;
  auto text = [](const wchar_t* t) { return t == nullptr ? std::string() : WideToUtf8(t); };
  RawConfig out;
  out.type = config->dwServiceType;
  out.start = config->dwStartType;
  out.errorControl = config->dwErrorControl;
  out.binaryPath = text(config->lpBinaryPathName);
  out.loadOrderGroup = text(config->lpLoadOrderGroup);
  out.dependencies = text(config->lpDependencies);  // the first of the list: empty when none
  out.account = text(config->lpServiceStartName);
  out.displayName = text(config->lpDisplayName);
  std::vector<unsigned char> described(8192);
  if (!::QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, described.data(),
                              static_cast<DWORD>(described.size()), &needed)) {
    return std::nullopt;
  }
  out.description = text(reinterpret_cast<SERVICE_DESCRIPTIONW*>(described.data())->lpDescription);
  return out;
}

// Connects, or skips the test where registering services needs rights this process lacks.
#define CONNECT_OR_SKIP(var)                                                         \
  auto var = ServiceManager::Connect();                                              \
  if (!var && !Elevated() && !RunningUnderWine()) {                                  \
    GTEST_SKIP() << "the service control manager needs administrator rights here"; \
  }                                                                                  \
  ASSERT_TRUE(var.ok()) << var.error().Message()

// Deletes a test's service, stopped first if it runs (the tests' scope guards call it, so that a
// failed check leaves no registration behind).
void removeService(ServiceManager& manager, const std::string& name) {
  auto service = manager.Open(name);
  if (!service) return;
  (void)(*service)->Stop();
  (void)waitForState(**service, ServiceState::kStopped);
  (void)(*service)->Delete();
}

ServiceDefinition testDefinition(const std::string& name, const std::string& commandLine) {
  ServiceDefinition definition;
  definition.name = name;
  definition.displayName = "Vexil Host test " + name;
  definition.description = "Vexil service manager test";
  definition.commandLine = commandLine;
  return definition;
}

TEST(ServiceManager, OpenReportsAMissingService) {
  CONNECT_OR_SKIP(manager);
  auto service = (*manager)->Open(UniqueName("VexilMissing"));
  ASSERT_FALSE(service.ok());
  EXPECT_TRUE(Is(service.error(), platform::ErrServiceDoesNotExist));
  EXPECT_FALSE(Is(service.error(), platform::ErrServiceMarkedForDelete));
  // The system's own text, not the sentinel's.
  EXPECT_EQ(service.error().Message(), systemText(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST(ServiceManager, CreateRegistersTheSettingsAndChangeConfigRewritesThem) {
  CONNECT_OR_SKIP(manager);
  const std::string name = UniqueName("VexilSettings");
  ScopeExit cleanup([&] { removeService(**manager, name); });

  // As install writes it: the path unquoted (it holds no blank) and "service"; no account.
  ServiceDefinition definition = testDefinition(name, serviceProgram() + " service");
  auto created = (*manager)->Create(definition);
  ASSERT_TRUE(created.ok()) << created.error().Message();

  auto raw = rawConfig(name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(raw->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(raw->errorControl, 0u);
  EXPECT_EQ(raw->binaryPath, definition.commandLine);
  EXPECT_EQ(raw->loadOrderGroup, "");
  EXPECT_EQ(raw->dependencies, "");
  EXPECT_EQ(raw->displayName, definition.displayName);
  EXPECT_EQ(raw->description, definition.description);
  EXPECT_EQ(raw->account, "LocalSystem");  // an empty account at creation

  auto read = (*created)->QueryConfig();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->commandLine, raw->binaryPath);
  EXPECT_EQ(read->displayName, raw->displayName);
  EXPECT_EQ(read->account, raw->account);

  // A second registration of the name is refused with the system's text, no sentinel.
  auto again = (*manager)->Create(definition);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), systemText(ERROR_SERVICE_EXISTS));
  EXPECT_FALSE(Is(again.error(), platform::ErrServiceDoesNotExist));

  // Someone changed the registration; the rewrite (as repair does it) restores it and keeps the
  // rest.
  {
    auto service = rawService(name);
    ASSERT_TRUE(service);
    ASSERT_TRUE(::ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                                       L"C:\\elsewhere\\other.exe", nullptr, nullptr, nullptr, nullptr, nullptr,
                                       L"Stale name"))
        << ::GetLastError();
    SERVICE_DESCRIPTIONW stale{const_cast<wchar_t*>(L"stale description")};
    ASSERT_TRUE(::ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, &stale)) << ::GetLastError();
  }
  ServiceDefinition repaired = testDefinition(name, "\"" + serviceProgram() + "\" service");
  repaired.account = "LocalSystem";
  ASSERT_FALSE((*created)->ChangeConfig(repaired));
  raw = rawConfig(name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->binaryPath, repaired.commandLine);
  EXPECT_EQ(raw->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(raw->displayName, repaired.displayName);
  EXPECT_EQ(raw->description, repaired.description);
  EXPECT_EQ(raw->account, "LocalSystem");
  EXPECT_EQ(raw->type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(raw->errorControl, 0u);
  read = (*created)->QueryConfig();
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->commandLine, repaired.commandLine);
  EXPECT_EQ(read->displayName, repaired.displayName);
  EXPECT_EQ(read->account, "LocalSystem");

  // Deleted (never started): gone once the last handle is closed.
  EXPECT_FALSE((*created)->Delete());
  created->reset();
  auto gone = (*manager)->Open(name);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(Is(gone.error(), platform::ErrServiceDoesNotExist)) << gone.error().Message();
}

TEST(ServiceManager, RecoveryActionsAreStored) {
  CONNECT_OR_SKIP(manager);
  const std::string name = UniqueName("VexilRecovery");
  ScopeExit cleanup([&] { removeService(**manager, name); });
  auto created = (*manager)->Create(testDefinition(name, serviceProgram() + " service"));
  ASSERT_TRUE(created.ok()) << created.error().Message();
  Service& service = **created;

  // A delay the system cannot hold is refused before anything is written.
  platform::ServiceRecovery bad;
  bad.restartDelays = {std::chrono::seconds(-1)};
  EXPECT_TRUE(service.SetRecovery(bad));

  platform::ServiceRecovery recovery;
  recovery.restartDelays = {5s, 15s, 60s};
  recovery.resetPeriod = 86400s;
  ASSERT_FALSE(service.SetRecovery(recovery));
  Error flag = service.SetNonCrashRecovery();
  if (flag && RunningUnderWine()) {
    GTEST_SKIP() << "Wine accepts failure actions without storing them and has no failure-actions flag: "
                 << flag.Message();
  }
  ASSERT_FALSE(flag) << flag.Message();

  auto raw = rawService(name);
  ASSERT_TRUE(raw);
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(::QueryServiceConfig2W(raw->get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &needed))
      << ::GetLastError();
  const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  ASSERT_EQ(actions->cActions, 3u);
  const DWORD delays[] = {5000, 15000, 60000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(actions->lpsaActions[i].Delay, delays[i]) << i;
  }
  ASSERT_TRUE(::QueryServiceConfig2W(raw->get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &needed))
      << ::GetLastError();
  EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())->fFailureActionsOnNonCrashFailures);
}

// Each way the run function can end, and the status the service control manager keeps for it.
TEST(ServiceManager, RunServiceReportsHowTheRunFunctionEnded) {
  CONNECT_OR_SKIP(manager);
  struct Case {
    const char* mode;
    bool stopRequest;  // the test stops the service; otherwise the run function ends by itself
    DWORD win32ExitCode;
    DWORD serviceExitCode;  // also the exit code of the service's process
  };
  const Case cases[] = {
      {"stop-nil", true, NO_ERROR, 0},
      {"stop-error", true, ERROR_SERVICE_SPECIFIC_ERROR, platform::kServiceExitRunFailed},
      {"stop-hang", true, ERROR_SERVICE_SPECIFIC_ERROR, platform::kServiceExitStopTimedOut},
      {"return-nil", false, NO_ERROR, 0},
      {"return-error", false, ERROR_SERVICE_SPECIFIC_ERROR, platform::kServiceExitRunFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string name = UniqueName("VexilRun");
    ScopeExit cleanup([&] { removeService(**manager, name); });
    auto created = (*manager)->Create(testDefinition(name, serviceCommand(c.mode, dir.path(), name)));
    ASSERT_TRUE(created.ok()) << created.error().Message();
    Service& service = **created;

    ASSERT_FALSE(service.Start());
    ASSERT_TRUE(WaitForFile(dir.Join("run")));
    EXPECT_EQ(ReadFileText(dir.Join("run")), "service");

    auto raw = rawService(name);
    ASSERT_TRUE(raw);
    OwnedHandle processHandle;
    if (c.stopRequest) {
      EXPECT_EQ(waitForState(service, ServiceState::kRunning), "running");
      // Interrogation is answered with the current status; a control the service does not know
      // changes nothing (Windows reports the handler's refusal to the sender, Wine does not).
      SERVICE_STATUS status{};
      EXPECT_TRUE(::ControlService(raw->get(), SERVICE_CONTROL_INTERROGATE, &status)) << ::GetLastError();
      EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
      (void)::ControlService(raw->get(), 200, &status);
      EXPECT_FALSE(platform::PathExists(dir.Join("stopping")));
      EXPECT_EQ(waitForState(service, ServiceState::kRunning), "running");

      // The service's process ends by itself with the status of the stop, also when the run
      // function never returns.
      SERVICE_STATUS_PROCESS process{};
      DWORD size = 0;
      ASSERT_TRUE(::QueryServiceStatusEx(raw->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                                         sizeof process, &size))
          << ::GetLastError();
      constexpr DWORD kAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
      processHandle = OwnedHandle(::OpenProcess(kAccess, FALSE, process.dwProcessId));
      ASSERT_TRUE(processHandle.valid()) << ::GetLastError();

      Error stop = service.Stop();
      EXPECT_FALSE(stop) << stop.Message();
    }
    EXPECT_EQ(waitForState(service, ServiceState::kStopped), "stopped");
    if (c.stopRequest) {
      EXPECT_EQ(ReadFileText(dir.Join("stopping")), "context canceled");
    }

    SERVICE_STATUS status{};
    ASSERT_TRUE(::QueryServiceStatus(raw->get(), &status)) << ::GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, c.win32ExitCode);
    if (c.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      EXPECT_EQ(status.dwServiceSpecificExitCode, c.serviceExitCode);
    }
    if (processHandle.valid()) {
      ASSERT_EQ(::WaitForSingleObject(processHandle.get(), 60'000), WAIT_OBJECT_0);
      DWORD exitCode = 0;
      ASSERT_TRUE(::GetExitCodeProcess(processHandle.get(), &exitCode)) << ::GetLastError();
      EXPECT_EQ(exitCode, c.serviceExitCode);
    }
    EXPECT_FALSE(service.Delete());
  }
}

TEST(ServiceManager, DeletingARunningServiceMarksItForDeletion) {
  CONNECT_OR_SKIP(manager);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = UniqueName("VexilMarked");
  ScopeExit cleanup([&] { removeService(**manager, name); });
  const ServiceDefinition definition = testDefinition(name, serviceCommand("stop-nil", dir.path(), name));
  auto created = (*manager)->Create(definition);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  Service& service = **created;
  ASSERT_FALSE(service.Start());
  ASSERT_TRUE(WaitForFile(dir.Join("run")));
  EXPECT_EQ(waitForState(service, ServiceState::kRunning), "running");

  ASSERT_FALSE(service.Delete());
  Error second = service.Delete();
  EXPECT_TRUE(Is(second, platform::ErrServiceMarkedForDelete)) << second.Message();
  EXPECT_EQ(second.Message(), systemText(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(Is(second, platform::ErrServiceDoesNotExist));

  // Still running until it is stopped; then the registration goes with the last handle.
  EXPECT_EQ(waitForState(service, ServiceState::kRunning), "running");
  EXPECT_FALSE(service.Stop());
  EXPECT_EQ(waitForState(service, ServiceState::kStopped), "stopped");
  created->reset();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  Error open;
  for (;;) {
    auto reopened = (*manager)->Open(name);
    open = reopened ? Error() : reopened.error();
    if (Is(open, platform::ErrServiceDoesNotExist) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Is(open, platform::ErrServiceDoesNotExist)) << open.Message();
}

TEST(RunService, RunsInTheForegroundWithoutTheServiceManager) {
  auto started = platform::StartedByServiceManager();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_FALSE(*started);

  struct Case {
    const char* mode;
    int exitCode;
  };
  for (const Case c : {Case{"return-nil", 0}, Case{"return-error", 1}}) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    platform::SpawnOptions options;
    options.program = serviceProgram();
    options.args = {c.mode, dir.path(), "VexilForeground"};
    options.stdinMode = platform::StdioMode::kNull;
    auto child = platform::Child::Spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().Message();
    auto code = child->Wait(60s);
    ASSERT_TRUE(code.ok()) << code.error().Message();
    EXPECT_EQ(*code, c.exitCode);
    EXPECT_EQ(ReadFileText(dir.Join("run")), "foreground");
  }
}

}  // namespace
}  // namespace vexil::win32test

namespace vexil::win32test {
namespace {

// ProgramData for one test, restored afterwards.
class ProgramDataFor {
 public:
  explicit ProgramDataFor(const std::string& dir) {
    if (auto old = platform::LookupEnv("ProgramData")) saved_ = *old;
    set(dir);
  }
  ~ProgramDataFor() {
    if (saved_) {
      set(*saved_);
    } else {
      ::SetEnvironmentVariableW(L"ProgramData", nullptr);
    }
  }
  ProgramDataFor(const ProgramDataFor&) = delete;
  ProgramDataFor& operator=(const ProgramDataFor&) = delete;

 private:
  static void set(const std::string& value) {
    auto wide = Utf8ToWide(value);
    ::SetEnvironmentVariableW(L"ProgramData", wide ? wide->c_str() : L"");
  }
  std::optional<std::string> saved_;
};

// Retiring the Host service reads the registered image from the service control manager, splits
// it as the system does, and deletes only a service whose image is the installed Host with the
// single argument "service".
TEST(ServiceManager, RetiringDeletesOnlyTheInstalledHostImage) {
  CONNECT_OR_SKIP(manager);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ProgramDataFor programData(dir.path());
  const std::string root = platform::JoinPath({dir.path(), "Vexil", "Host"});
  const std::string installed = platform::JoinPath({root, "bin", "vexil-host.exe"});
  const std::string name = UniqueName("VexilRetire");
  ScopeExit cleanup([&] { removeService(**manager, name); });

  // No such service: nothing to retire.
  EXPECT_FALSE(hostservice::retireHostService(**manager, root, name));

  struct Case {
    const char* what;
    std::string commandLine;
    bool retired;
  };
  const Case cases[] = {
      {"an extra argument", "\"" + installed + "\" service --debug", false},
      {"another argument", "\"" + installed + "\" run", false},
      {"another program", "\"" + serviceProgram() + "\" service", false},
      {"a program in another root", "\"" + platform::JoinPath({dir.path(), "bin", "vexil-host.exe"}) + "\" service",
       false},
      {"as install writes it",
       platform::windowsServiceCommandLine(installed, {"service"}, platform::ServiceQuoting::kInstall), true},
      {"as repair writes it, in other letter case",
       platform::windowsServiceCommandLine(platform::JoinPath({root, "BIN", "Vexil-Host.EXE"}), {"service"},
                                           platform::ServiceQuoting::kRepair),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = (*manager)->Create(testDefinition(name, c.commandLine));
    ASSERT_TRUE(created.ok()) << created.error().Message();
    // A deleted service goes once no handle to it is open.
    created->reset();
    Error err = hostservice::retireHostService(**manager, root, name);
    auto after = (*manager)->Open(name);
    if (c.retired) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(after.ok());
    } else {
      EXPECT_EQ(err.Message(), "refusing to remove an unexpected Host service image");
      EXPECT_TRUE(after.ok()) << "a foreign service was deleted";
    }
    removeService(**manager, name);
  }

  // A root that is not the Host root under ProgramData is refused before anything is opened.
  Error unsafe = hostservice::retireHostService(**manager, dir.path(), name);
  EXPECT_NE(unsafe.Message().find("refusing unsafe Host removal target"), std::string::npos) << unsafe.Message();
}

}  // namespace
}  // namespace vexil::win32test
