// Install, repair and uninstall of the Host service on the real Linux service manager code, with
// the stand-in systemctl on PATH and a private unit directory. The "executable" installed is the
// service probe (tests/platform/service_probe.cpp), so the service really runs, says READY=1 and
// stops at SIGTERM.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostservice/service.hpp"
#include "platform/executable.hpp"
#include "platform/file_io.hpp"
// (Included for its error sentinels: the child mode below runs during static initialisation.)
#include "platform/named_mutex.hpp"
#include "platform/protected_node.hpp"
#include "platform/service_manager.hpp"
#include "platform/temp_dir.hpp"
#include "support/systemctl_stand_in.hpp"

extern char** environ;

namespace vexil::hostservice {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vexil::testing::ScopedEnv;
using vexil::testing::SystemctlStandIn;

constexpr const char* kProbe = VEXIL_SERVICE_PROBE;
constexpr const char* kUnit = "VexilHost.service";

// Child mode: the test binary started with this variable set takes the lifecycle lock and
// reports through its exit code: 0 taken, 1 refused with the lifecycle text, 2 anything else.
constexpr const char* kChildVariable = "VEXIL_HOSTSERVICE_TEST_LOCK";
const bool kChildMode = [] {
  if (std::getenv(kChildVariable) == nullptr) return false;
  auto release = AcquireLifecycleLock();
  if (release) std::_Exit(0);
  const bool busy = Is(release.error(), ErrLifecycleBusy) &&
                    release.error().Message() == "another Vexil lifecycle operation is already running";
  std::_Exit(busy ? 1 : 2);
}();

std::optional<int> lockInChild() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {exe->data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string readFile(const std::string& path) {
  auto text = platform::ReadWholeFile(path, 64 << 20);
  return text ? *text : "<" + text.error().Message() + ">";
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class HostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // A root whose path systemd must read back exactly: a blank and a specifier sign.
    root_ = dir_.Join("Program Data 100%/Vexil/Host");
    ASSERT_FALSE(platform::MakeDirs(root_, 0700));
    probeBytes_ = readFile(kProbe);
    ASSERT_GT(probeBytes_.size(), 1000u);
  }

  std::string installed() const { return root_ + "/bin/vexil-host"; }
  std::string unitPath() const { return systemd_.UnitPath(kUnit); }
  std::string wantUnit() const {
    return "[Unit]\n"
           "Description=Vexil Host (Vexil enrolled remote access host)\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "ExecStart=\"" + dir_.path() + "/Program Data 100%%/Vexil/Host/bin/vexil-host\" service\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "TimeoutStopSec=35\n"
           "KillMode=mixed\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
  }

  // The installed state: the copy and its directory protected, the unit as written by install,
  // the service running from the installed path with the argument "service".
  void expectInstalledAndRunning() {
    EXPECT_EQ(readFile(installed()), probeBytes_);
    EXPECT_FALSE(platform::VerifyNode(installed()));
    EXPECT_FALSE(platform::VerifyNode(root_ + "/bin"));
    EXPECT_EQ(::access(installed().c_str(), X_OK), 0) << "the installed copy must be executable";
    EXPECT_FALSE(platform::PathExists(installed() + ".new"));
    EXPECT_EQ(readFile(unitPath()), wantUnit());
    EXPECT_TRUE(systemd_.Enabled(kUnit));
    EXPECT_EQ(systemd_.State(kUnit), "active");
    const int pid = systemd_.MainPid(kUnit);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(), installed());
    auto out = systemd_.Output(kUnit);
    EXPECT_EQ(out.substr(out.rfind("args: ")), "args: service\n");
  }

  // Waits for the service's current run to end (a minute at most).
  void awaitStopped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (systemd_.State(kUnit) != "inactive" && systemd_.State(kUnit) != "failed") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  platform::testing::TempDir dir_;
  SystemctlStandIn systemd_{dir_.path()};
  ScopedEnv mode_{"VEXIL_PROBE_MODE", "wait"};
  std::string root_;
  std::string probeBytes_;
};

const std::vector<std::string> kInstallCalls = {"daemon-reload", "enable --now VexilHost.service"};

TEST_F(HostServiceTest, InstallCopiesRegistersAndStarts) {
  EXPECT_FALSE(PreflightInstall());
  Error err = Install(kProbe, root_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(systemd_.Calls(), ElementsAreArray(kInstallCalls));
  expectInstalledAndRunning();
  EXPECT_THAT(systemd_.Notifications(kUnit), ElementsAre("READY=1"));
  EXPECT_EQ(InstalledExecutablePath(root_), installed());
}

TEST_F(HostServiceTest, AnExistingServiceRefusesInstallAndChangesNothing) {
  ASSERT_FALSE(Install(kProbe, root_));
  const auto calls = systemd_.Calls();
  const ino_t copy = inodeOf(installed());

  for (Error err : {PreflightInstall(), Install(kProbe, root_)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Vexil Host service is already installed; use vexil-host repair");
  }
  EXPECT_EQ(systemd_.Calls(), calls);
  EXPECT_EQ(inodeOf(installed()), copy);
  expectInstalledAndRunning();
}

TEST_F(HostServiceTest, RepairWithoutAServiceInstalls) {
  Error err = Repair(kProbe, root_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(systemd_.Calls(), ElementsAreArray(kInstallCalls));
  expectInstalledAndRunning();
}

TEST_F(HostServiceTest, RepairRestoresTheExecutableAndRewritesTheUnit) {
  struct Case {
    std::string name;
    std::function<void(const std::string& exe)> damage;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& exe) { std::filesystem::remove(exe); }},
      {"altered", [](const std::string& exe) { std::ofstream(exe, std::ios::trunc) << "#!/bin/sh\nexit 1\n"; }},
      {"opened to others", [](const std::string& exe) { ::chmod(exe.c_str(), 0755); }},
  };
  ASSERT_FALSE(Install(kProbe, root_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = systemd_.Calls().size();
    const auto runs = systemd_.Exits(kUnit).size();
    c.damage(installed());
    // The unit altered by hand and loaded.
    std::ofstream(unitPath(), std::ios::trunc) << "[Service]\nType=notify\nExecStart=/bin/false\n";
    ASSERT_EQ(std::system(("systemctl daemon-reload")), 0);

    Error err = Repair(kProbe, root_);
    ASSERT_FALSE(err) << err.Message();
    // Stopped (the old run ended cleanly), restored, rewritten, reloaded, started.
    auto calls = systemd_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before) + 1);
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls.front(), "show --property=ActiveState --value VexilHost.service");
    EXPECT_EQ(calls[1], "stop --no-block VexilHost.service");
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
                ElementsAre("daemon-reload", "enable --now VexilHost.service"));
    auto exits = systemd_.Exits(kUnit);
    ASSERT_EQ(exits.size(), runs + 1);
    EXPECT_EQ(exits.back(), "status 0");
    expectInstalledAndRunning();
  }
}

TEST_F(HostServiceTest, RepairOfAStoppedServiceDoesNotStopIt) {
  ASSERT_FALSE(Install(kProbe, root_));
  ASSERT_EQ(std::system("systemctl stop VexilHost.service"), 0);
  const auto before = systemd_.Calls().size();
  Error err = Repair(kProbe, root_);
  ASSERT_FALSE(err) << err.Message();
  auto calls = systemd_.Calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              ElementsAre("show --property=ActiveState --value VexilHost.service", "daemon-reload",
                          "enable --now VexilHost.service"));
  expectInstalledAndRunning();
}

TEST_F(HostServiceTest, InstallFromTheInstalledExecutableDoesNotCopy) {
  ASSERT_FALSE(platform::MakeDirs(root_ + "/bin", 0700));
  std::filesystem::copy_file(kProbe, installed());
  ASSERT_FALSE(platform::SecureNode(installed()));
  ::chmod(installed().c_str(), 0700);
  const ino_t before = inodeOf(installed());
  // Named the way a caller may name it: relative, with "." and "..".
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  Error err = Install("Program Data 100%/Vexil/./Host/bin/../bin/vexil-host", "Program Data 100%/Vexil/Host");
  ASSERT_EQ(::chdir("/"), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(inodeOf(installed()), before);
  expectInstalledAndRunning();
}

TEST_F(HostServiceTest, UninstallIsIdempotent) {
  Error err = Uninstall();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(systemd_.Calls().empty());

  ASSERT_FALSE(Install(kProbe, root_));
  err = Uninstall();
  ASSERT_FALSE(err) << err.Message();
  auto calls = systemd_.Calls();
  calls.erase(calls.begin(), calls.begin() + 2);
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "stop --no-block VexilHost.service");
  EXPECT_EQ(calls[1], "show --property=ActiveState --value VexilHost.service");
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
              ElementsAre("disable VexilHost.service", "daemon-reload"));
  EXPECT_THAT(systemd_.Exits(kUnit), ElementsAre("status 0"));
  EXPECT_FALSE(platform::PathExists(unitPath()));
  EXPECT_FALSE(systemd_.Enabled(kUnit));
  // The executable stays: removing the Host is the removal's work.
  EXPECT_TRUE(platform::PathExists(installed()));

  const auto after = systemd_.Calls().size();
  err = Uninstall();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(systemd_.Calls().size(), after);
  EXPECT_FALSE(PreflightInstall());
}

TEST_F(HostServiceTest, AServiceThatDoesNotStopFailsRepairAndIsStillDeletedByUninstall) {
  // The probe ignores the stop request for a minute; the stand-in would kill it after 35 s.
  ScopedEnv hang("VEXIL_PROBE_MODE", "hang");
  ScopedEnv wait("VEXIL_PROBE_STOP_WAIT_MS", "60000");
  ASSERT_FALSE(Install(kProbe, root_));
  LifecycleOptions quick{.stopPollInterval = std::chrono::milliseconds(10), .stopTimeout = std::chrono::milliseconds(300)};

  Error err = Repair(kProbe, root_, quick);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Vexil Host service did not stop within 30 seconds");
  EXPECT_EQ(systemd_.State(kUnit), "deactivating");

  err = Uninstall(quick);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(platform::PathExists(unitPath()));
  EXPECT_EQ(systemd_.Calls().back(), "daemon-reload");
}

TEST_F(HostServiceTest, AServiceThatCannotStartKeepsItsRegistration) {
  // The copy cannot run: the service exits before it is ready.
  const std::string script = dir_.Join("not-a-service");
  std::ofstream(script) << "#!/bin/sh\nexit 7\n";
  ::chmod(script.c_str(), 0700);
  Error err = Install(script, root_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              ::testing::StartsWith("start Vexil Host service (enrollment preserved; run vexil-host repair): "
                                    "systemctl enable --now VexilHost.service: "));
  EXPECT_THAT(systemd_.Exits(kUnit), ElementsAre("status 7"));
  EXPECT_TRUE(platform::PathExists(unitPath()));
  // Repair then brings it up with a good executable.
  err = Repair(kProbe, root_);
  ASSERT_FALSE(err) << err.Message();
  expectInstalledAndRunning();
}

// A service manager whose recovery settings fail, around the real one.
class FailingRecoveryService final : public platform::Service {
 public:
  FailingRecoveryService(std::unique_ptr<platform::Service> real, bool nonCrash)
      : real_(std::move(real)), nonCrash_(nonCrash) {}
  Error Start() override { return real_->Start(); }
  Error Stop() override { return real_->Stop(); }
  Result<platform::ServiceState> Query() override { return real_->Query(); }
  Result<platform::ServiceConfig> QueryConfig() override { return real_->QueryConfig(); }
  Error ChangeConfig(const platform::ServiceDefinition& d) override { return real_->ChangeConfig(d); }
  Error SetRecovery(const platform::ServiceRecovery& r) override {
    recovery = r;
    return nonCrash_ ? real_->SetRecovery(r) : Error::New("access is denied");
  }
  Error SetNonCrashRecovery() override { return nonCrash_ ? Error::New("access is denied") : Error(); }
  Error Delete() override { return real_->Delete(); }
  inline static platform::ServiceRecovery recovery;

 private:
  std::unique_ptr<platform::Service> real_;
  bool nonCrash_;
};
class FailingRecoveryManager final : public platform::ServiceManager {
 public:
  FailingRecoveryManager(std::unique_ptr<platform::ServiceManager> real, bool nonCrash)
      : real_(std::move(real)), nonCrash_(nonCrash) {}
  Result<std::unique_ptr<platform::Service>> Open(const std::string& name) override {
    auto s = real_->Open(name);
    if (!s) return s.error();
    return std::unique_ptr<platform::Service>(std::make_unique<FailingRecoveryService>(std::move(*s), nonCrash_));
  }
  Result<std::unique_ptr<platform::Service>> Create(const platform::ServiceDefinition& d) override {
    auto s = real_->Create(d);
    if (!s) return s.error();
    return std::unique_ptr<platform::Service>(std::make_unique<FailingRecoveryService>(std::move(*s), nonCrash_));
  }

 private:
  std::unique_ptr<platform::ServiceManager> real_;
  bool nonCrash_;
};

TEST_F(HostServiceTest, InstallNeverLeavesAServiceWithoutRecovery) {
  for (bool nonCrash : {false, true}) {
    SCOPED_TRACE(nonCrash ? "non-crash flag fails" : "restart actions fail");
    LifecycleOptions options;
    options.connect = [nonCrash]() -> Result<std::unique_ptr<platform::ServiceManager>> {
      auto real = platform::ServiceManager::Connect();
      if (!real) return real.error();
      return std::unique_ptr<platform::ServiceManager>(
          std::make_unique<FailingRecoveryManager>(std::move(*real), nonCrash));
    };
    Error err = Install(kProbe, root_, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), nonCrash ? "configure Vexil Host non-crash recovery: access is denied"
                                      : "configure Vexil Host service recovery: access is denied");
    EXPECT_EQ(FailingRecoveryService::recovery.restartDelays,
              (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(15),
                                                 std::chrono::seconds(60)}));
    EXPECT_EQ(FailingRecoveryService::recovery.resetPeriod, std::chrono::seconds(86400));
    EXPECT_FALSE(platform::PathExists(unitPath()));
    EXPECT_NE(systemd_.Calls().back(), "enable --now VexilHost.service");
    EXPECT_FALSE(PreflightInstall());
  }
}

TEST(LifecycleLockTest, AnotherProcessIsRefusedAtOnceWhileTheLockIsHeld) {
  auto release = AcquireLifecycleLock();
  ASSERT_TRUE(release.ok()) << release.error().Message();
  EXPECT_EQ(lockInChild(), 1);
  (*release)();
  (*release)();  // once; later calls do nothing
  EXPECT_EQ(lockInChild(), 0);
  auto again = AcquireLifecycleLock();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  (*again)();
}

}  // namespace
}  // namespace vexil::hostservice
