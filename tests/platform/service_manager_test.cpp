// The Linux service manager: units written for systemd and driven through the stand-in systemctl
// (tests/support/systemctl_stand_in.py), and RunService in real service processes (the probe,
// service_probe.cpp) that notify a socket this test listens on.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/protected_node.hpp"
#include "platform/service_manager.hpp"
#include "platform/temp_dir.hpp"
#include "support/systemctl_stand_in.hpp"

extern char** environ;

namespace vexil::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vexil::testing::ScopedEnv;
using vexil::testing::SystemctlStandIn;

constexpr const char* kProbe = VEXIL_SERVICE_PROBE;

std::string readFile(const std::string& path) {
  auto text = ReadWholeFile(path, 1 << 20);
  return text ? *text : "<" + text.error().Message() + ">";
}

// ---- How command lines are written.

TEST(ServiceCommandLineTest, SystemdWordsAreQuotedAndEscapedAsExecStartReadsThem) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/var/lib/Vexil/Host/bin/vexil-host", {"service"}, "/var/lib/Vexil/Host/bin/vexil-host service"},
      {"/srv/Vexil Host/bin/vexil-host", {"service"}, "\"/srv/Vexil Host/bin/vexil-host\" service"},
      // Specifiers and variable references are doubled, quoted or not.
      {"/srv/100%/$HOME/vexil-host", {"a%b"}, "/srv/100%%/$$HOME/vexil-host a%%b"},
      {"/srv/a b%/x", {}, "\"/srv/a b%%/x\""},
      // Quotes, backslashes, control bytes and non-ASCII bytes as C escapes inside quotes.
      {"/srv/q\"s'\\/x", {"tab\there", "line\nbreak"},
       "\"/srv/q\\\"s'\\\\/x\" \"tab\\x09here\" \"line\\x0abreak\""},
      {"/srv/h\xc3\xa9te/x", {""}, "\"/srv/h\\xc3\\xa9te/x\" \"\""},
      // A lone ";" would separate commands.
      {"/bin/x", {";", "--flag=v,w:z@1"}, "/bin/x \";\" --flag=v,w:z@1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemdExecStart(c.program, c.args), c.want) << c.program;
    EXPECT_EQ(ServiceCommandLine(c.program, c.args, ServiceQuoting::kInstall), c.want) << c.program;
    EXPECT_EQ(ServiceCommandLine(c.program, c.args, ServiceQuoting::kRepair), c.want) << c.program;
  }
}

TEST(ServiceCommandLineTest, WindowsProgramIsQuotedOnlyWhenNeededAtInstallAndAlwaysAtRepair) {
  struct Case {
    std::string program;
    ServiceQuoting quoting;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(C:\ProgramData\Vexil\Host\bin\vexil-host.exe)", ServiceQuoting::kInstall,
       R"(C:\ProgramData\Vexil\Host\bin\vexil-host.exe service)"},
      {R"(C:\ProgramData\Vexil\Host\bin\vexil-host.exe)", ServiceQuoting::kRepair,
       R"("C:\ProgramData\Vexil\Host\bin\vexil-host.exe" service)"},
      {R"(C:\Program Data\Vexil\Host\bin\vexil-host.exe)", ServiceQuoting::kInstall,
       R"("C:\Program Data\Vexil\Host\bin\vexil-host.exe" service)"},
      {"C:\\Tab\there\\x.exe", ServiceQuoting::kInstall, "\"C:\\Tab\there\\x.exe\" service"},
      {R"(C:\dir\)", ServiceQuoting::kRepair, R"("C:\dir\\" service)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsServiceCommandLine(c.program, {"service"}, c.quoting), c.want) << c.program;
  }
}

// ---- Units through the stand-in systemctl.

class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  ServiceDefinition probeDefinition(const std::string& name) const {
    return {.name = name,
            .displayName = "Vexil Probe",
            .description = "probe for 100% of the tests",
            .commandLine = systemdExecStart(kProbe, {"service", "two words"}),
            .account = ""};
  }

  std::unique_ptr<ServiceManager> connect() {
    auto manager = ServiceManager::Connect();
    EXPECT_TRUE(manager.ok()) << manager.error().Message();
    return manager ? std::move(*manager) : nullptr;
  }

  // Asks until the service reports `want`; gives up after a minute.
  static void awaitState(Service& service, ServiceState want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto state = service.Query();
      ASSERT_TRUE(state.ok()) << state.error().Message();
      if (*state == want) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "service never reached the state";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testing::TempDir dir_;
  SystemctlStandIn systemd_{dir_.path()};
  ScopedEnv mode_{"VEXIL_PROBE_MODE", "wait"};
};

TEST_F(SystemdServiceTest, CreateWritesTheProtectedUnitAndReloads) {
  auto manager = connect();
  ASSERT_TRUE(manager);
  auto service = manager->Create(probeDefinition("VexilProbe"));
  ASSERT_TRUE(service.ok()) << service.error().Message();

  const std::string unit = systemd_.UnitPath("VexilProbe.service");
  EXPECT_EQ(readFile(unit), "[Unit]\n"
                            "Description=Vexil Probe (probe for 100%% of the tests)\n"
                            "\n"
                            "[Service]\n"
                            "Type=notify\n"
                            "ExecStart=" + std::string(kProbe) + " service \"two words\"\n"
                            "Restart=on-failure\n"
                            "RestartSec=5\n"
                            "TimeoutStopSec=35\n"
                            "KillMode=mixed\n"
                            "\n"
                            "[Install]\n"
                            "WantedBy=multi-user.target\n");
  struct stat st {};
  ASSERT_EQ(::lstat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(VerifyNode(unit));
  // Only the unit: no temporary sibling is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(systemd_.UnitDir()), {}), 1);
  EXPECT_THAT(systemd_.Calls(), ElementsAre("daemon-reload"));

  auto config = (*service)->QueryConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->commandLine, std::string(kProbe) + " service \"two words\"");
  EXPECT_EQ(config->displayName, "Vexil Probe");

  // Created, not started; a second create is refused and leaves the unit alone.
  auto state = (*service)->Query();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(*state, ServiceState::kStopped);
  auto again = manager->Create(probeDefinition("VexilProbe"));
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Message(), HasSubstr("already exists"));
}

TEST_F(SystemdServiceTest, MissingUnitIsServiceDoesNotExist) {
  auto manager = connect();
  ASSERT_TRUE(manager);
  auto opened = manager->Open("VexilNothing");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(Is(opened.error(), ErrServiceDoesNotExist)) << opened.error().Message();

  // A unit removed behind an opened service.
  auto service = manager->Create(probeDefinition("VexilGone"));
  ASSERT_TRUE(service.ok()) << service.error().Message();
  std::filesystem::remove(systemd_.UnitPath("VexilGone.service"));
  ASSERT_FALSE(systemd_.Calls().empty());
  Error deleted = (*service)->Delete();
  EXPECT_TRUE(Is(deleted, ErrServiceDoesNotExist)) << deleted.Message();
  auto config = (*service)->QueryConfig();
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(Is(config.error(), ErrServiceDoesNotExist)) << config.error().Message();
  // systemctl's own "not loaded" answer maps the same way.
  std::filesystem::remove_all(systemd_.StateDir() + "/loaded");
  Error stopped = (*service)->Stop();
  EXPECT_TRUE(Is(stopped, ErrServiceDoesNotExist)) << stopped.Message();
}

TEST_F(SystemdServiceTest, StartStopAndDeleteARealService) {
  auto manager = connect();
  ASSERT_TRUE(manager);
  auto service = manager->Create(probeDefinition("VexilProbe"));
  ASSERT_TRUE(service.ok()) << service.error().Message();
  Error started = (*service)->Start();
  ASSERT_FALSE(started) << started.Message();

  // "enable --now" returns once the service said READY=1.
  EXPECT_TRUE(systemd_.Enabled("VexilProbe.service"));
  EXPECT_EQ(systemd_.State("VexilProbe.service"), "active");
  EXPECT_THAT(systemd_.Notifications("VexilProbe.service"), ElementsAre("READY=1"));
  auto state = (*service)->Query();
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_EQ(*state, ServiceState::kRunning);
  EXPECT_THAT(systemd_.Output("VexilProbe.service"), HasSubstr("args: service two words\n"));

  Error stopped = (*service)->Stop();
  ASSERT_FALSE(stopped) << stopped.Message();
  awaitState(**service, ServiceState::kStopped);
  EXPECT_THAT(systemd_.Exits("VexilProbe.service"), ElementsAre("status 0"));
  EXPECT_THAT(systemd_.Notifications("VexilProbe.service"), ElementsAre("READY=1", "STOPPING=1"));

  Error deleted = (*service)->Delete();
  ASSERT_FALSE(deleted) << deleted.Message();
  EXPECT_FALSE(PathExists(systemd_.UnitPath("VexilProbe.service")));
  EXPECT_FALSE(systemd_.Enabled("VexilProbe.service"));
  auto calls = systemd_.Calls();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(calls[0], "daemon-reload");
  EXPECT_EQ(calls[1], "enable --now VexilProbe.service");
  EXPECT_EQ(calls[2], "show --property=ActiveState --value VexilProbe.service");
  EXPECT_EQ(calls[3], "stop --no-block VexilProbe.service");
  EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()),
              ElementsAre("disable VexilProbe.service", "daemon-reload"));
  auto reopened = manager->Open("VexilProbe");
  ASSERT_FALSE(reopened.ok());
  EXPECT_TRUE(Is(reopened.error(), ErrServiceDoesNotExist));
}

TEST_F(SystemdServiceTest, AServiceThatEndsBeforeReadyFailsTheStart) {
  auto manager = connect();
  ASSERT_TRUE(manager);
  ServiceDefinition missing = probeDefinition("VexilProbe");
  missing.commandLine = systemdExecStart(dir_.Join("no such program"), {"service"});
  auto service = manager->Create(missing);
  ASSERT_TRUE(service.ok()) << service.error().Message();
  Error started = (*service)->Start();
  ASSERT_TRUE(started);
  EXPECT_THAT(started.Message(), HasSubstr("systemctl enable --now VexilProbe.service: Job for VexilProbe.service failed"));
  EXPECT_FALSE(Is(started, ErrServiceDoesNotExist));
  EXPECT_THAT(systemd_.Exits("VexilProbe.service"), ElementsAre("status 203"));
  EXPECT_EQ(systemd_.State("VexilProbe.service"), "failed");
}

TEST_F(SystemdServiceTest, ARunFunctionErrorEndsTheServiceWithStatus1) {
  ScopedEnv fail("VEXIL_PROBE_MODE", "fail");
  auto manager = connect();
  ASSERT_TRUE(manager);
  auto service = manager->Create(probeDefinition("VexilProbe"));
  ASSERT_TRUE(service.ok()) << service.error().Message();
  // READY=1 goes out once the run function runs, before it fails.
  Error started = (*service)->Start();
  ASSERT_FALSE(started) << started.Message();
  awaitState(**service, ServiceState::kStopped);
  EXPECT_EQ(systemd_.State("VexilProbe.service"), "failed");
  EXPECT_THAT(systemd_.Exits("VexilProbe.service"), ElementsAre("status 1"));
  // The run function's error is left for the journal.
  EXPECT_THAT(systemd_.Output("VexilProbe.service"), HasSubstr("VexilProbe: probe failed\n"));
}

TEST_F(SystemdServiceTest, ChangeConfigRewritesTheUnitAndReloads) {
  auto manager = connect();
  ASSERT_TRUE(manager);
  auto service = manager->Create(probeDefinition("VexilProbe"));
  ASSERT_TRUE(service.ok()) << service.error().Message();
  ASSERT_EQ(::truncate(systemd_.UnitPath("VexilProbe.service").c_str(), 10), 0);

  ServiceDefinition changed = probeDefinition("ignored: the opened service's name stands");
  changed.commandLine = systemdExecStart(kProbe, {"service"});
  Error err = (*service)->ChangeConfig(changed);
  ASSERT_FALSE(err) << err.Message();
  auto config = (*service)->QueryConfig();
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->commandLine, std::string(kProbe) + " service");
  EXPECT_THAT(readFile(systemd_.UnitPath("VexilProbe.service")), HasSubstr("\nKillMode=mixed\n"));
  EXPECT_FALSE(VerifyNode(systemd_.UnitPath("VexilProbe.service")));
  EXPECT_THAT(systemd_.Calls(), ElementsAre("daemon-reload", "daemon-reload"));
  // Recovery is the unit's own.
  EXPECT_FALSE((*service)->SetRecovery({{std::chrono::seconds(5)}, std::chrono::seconds(86400)}));
  EXPECT_FALSE((*service)->SetNonCrashRecovery());
  EXPECT_EQ(systemd_.Calls().size(), 2u);
}

TEST_F(SystemdServiceTest, SystemctlMissingFromPathIsAnError) {
  ScopedEnv path("PATH", dir_.Join("nowhere") + ":relative/bin");
  auto manager = connect();
  ASSERT_TRUE(manager);
  auto service = manager->Create(probeDefinition("VexilProbe"));
  ASSERT_FALSE(service.ok());
  EXPECT_THAT(service.error().Message(), HasSubstr("systemctl daemon-reload: start systemctl"));
}

// ---- RunService in real processes.

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (address_[0] == '@') addr.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '/'));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // The next datagram, or nullopt when none came within a minute.
  std::optional<std::string> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool ok_ = false;
};

struct Probe {
  pid_t pid = -1;
  int outFd = -1;

  // Waits (a minute at most) and returns the exit status, or -1 for a signal or time-out.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(outFd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  ~Probe() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
  }
};

// Starts the probe with `env` added to this process's environment (NOTIFY_SOCKET removed unless
// given), standard output to a pipe.
std::unique_ptr<Probe> startProbe(const std::vector<std::string>& env) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) all.emplace_back(*e);
  }
  all.insert(all.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = kProbe;
  std::vector<char*> argv = {program.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  auto probe = std::make_unique<Probe>();
  int rc = ::posix_spawn(&probe->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  probe->outFd = out[0];
  if (rc != 0) probe->pid = -1;
  return probe;
}

TEST(RunServiceTest, StopRequestsAndRunResultsBecomeExitStatuses) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string name;
    std::string mode;
    bool sendStop;
    int wantStatus;
    std::vector<std::string> wantNotifications;
  };
  const std::vector<Case> cases = {
      {"run function returns nil after the stop", "wait", true, 0, {"READY=1", "STOPPING=1"}},
      {"run function fails after the stop", "fail-on-stop", true, kServiceExitRunFailed, {"READY=1", "STOPPING=1"}},
      {"run function fails on its own", "fail", false, kServiceExitRunFailed, {"READY=1"}},
      {"run function never returns", "hang", true, kServiceExitStopTimedOut, {"READY=1", "STOPPING=1"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path socket and an abstract one, in turn.
    const std::string address = index++ % 2 == 0 ? dir.Join("notify-" + std::to_string(index))
                                                  : "@vexil-service-test-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(index);
    NotifySocket socket(address);
    ASSERT_TRUE(socket.ok()) << address;
    auto probe = startProbe({"NOTIFY_SOCKET=" + address, "VEXIL_PROBE_MODE=" + c.mode, "VEXIL_PROBE_STOP_WAIT_MS=300"});
    ASSERT_TRUE(probe && probe->pid > 0);
    std::vector<std::string> seen;
    auto ready = socket.Receive();
    ASSERT_TRUE(ready);
    seen.push_back(*ready);
    if (c.sendStop) {
      ASSERT_EQ(::kill(probe->pid, SIGTERM), 0);
      auto stopping = socket.Receive();
      ASSERT_TRUE(stopping);
      seen.push_back(*stopping);
    }
    EXPECT_EQ(probe->Wait(), c.wantStatus);
    EXPECT_EQ(seen, c.wantNotifications);
    // The process ends inside RunService: nothing after it runs.
    EXPECT_THAT(probe->Output(), ::testing::Not(HasSubstr("returned:")));
  }
}

TEST(RunServiceTest, WithoutNotifySocketTheRunFunctionRunsInTheForeground) {
  auto probe = startProbe({"VEXIL_PROBE_MODE=report"});
  ASSERT_TRUE(probe && probe->pid > 0);
  EXPECT_EQ(probe->Wait(), 3);
  EXPECT_EQ(probe->Output(), "args: \ncontext: done=0 err= deadline=0\nreturned: probe reported\n");
}

TEST(RunServiceTest, AnUnusableNotifySocketIsReturnedBeforeTheRunFunctionRuns) {
  for (const std::string address : {"relative/socket", "/nonexistent-dir/socket"}) {
    SCOPED_TRACE(address);
    auto probe = startProbe({"NOTIFY_SOCKET=" + address, "VEXIL_PROBE_MODE=report"});
    ASSERT_TRUE(probe && probe->pid > 0);
    EXPECT_EQ(probe->Wait(), 3);
    std::string out = probe->Output();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("context:")));
    EXPECT_THAT(out, HasSubstr("returned: "));
    EXPECT_THAT(out, HasSubstr("NOTIFY_SOCKET"));
  }
}

TEST(RunServiceTest, StartedByServiceManagerFollowsNotifySocket) {
  {
    ScopedEnv set("NOTIFY_SOCKET", "/run/systemd/notify");
    auto started = StartedByServiceManager();
    ASSERT_TRUE(started.ok());
    EXPECT_TRUE(*started);
  }
  {
    ScopedEnv empty("NOTIFY_SOCKET", "");
    auto started = StartedByServiceManager();
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(*started);
  }
}

}  // namespace
}  // namespace vexil::platform
