// The installed service on the real binaries: a signed copy of vexil-host installs itself with an
// enrollment code from the development Bridge (kernel-picked ports), into a private ProgramData,
// as the unit of a private unit directory that the stand-in systemctl runs. The service starts the
// supervisor, the supervisor the publisher-checked worker, and the worker reaches the Bridge: a
// technician's ssh gets through the helper, the Bridge's health acknowledgement lands in
// health.json. Refusals of unsigned and foreign installers, a second install and a held lifecycle
// lock; a killed worker ends the service with status 1, a stop with 0; repair restores what was
// damaged; uninstall and a revocation pushed by the Bridge leave nothing of the installation.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "hostservice/service.hpp"
#include "platform/protected_node.hpp"
#include "service_fixture.hpp"

namespace vexil::e2e {
namespace {

using ServiceTest = ServiceFixture;

// Install, the service's processes, a technician through the helper, health and diagnostics, and
// a stop that ends the service cleanly.
TEST_F(ServiceTest, InstallRunsTheSupervisedWorkerThatTechniciansReach) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());

  // The installed copy is the signed one, protected, in a protected directory.
  EXPECT_EQ(readFile(installed()), readFile(signed_));
  EXPECT_FALSE(platform::VerifyNode(root() + "/bin"));
  EXPECT_FALSE(platform::VerifyNode(installed()));
  const std::string unit = readFile(systemd_->UnitPath(kUnit));
  for (const std::string& setting : std::vector<std::string>{"Type=notify", "ExecStart=" + installed() + " service", "Restart=on-failure", "RestartSec=5",
        "TimeoutStopSec=35", "KillMode=mixed", "WantedBy=multi-user.target"}) {
    EXPECT_TRUE(contains(unit, setting + "\n")) << setting << " in\n" << unit;
  }
  EXPECT_TRUE(systemd_->Enabled(kUnit));
  EXPECT_EQ(systemd_->State(kUnit), "active");
  const int service = systemd_->MainPid(kUnit);
  EXPECT_EQ(commandLine(service), (std::vector<std::string>{installed(), "service"}));

  // The worker is the service's child.
  const int worker = workerPid();
  ASSERT_NE(worker, 0) << systemd_->Output(kUnit);
  std::string stat = readFile("/proc/" + std::to_string(worker) + "/stat");
  EXPECT_TRUE(contains(stat, ") S " + std::to_string(service) + " ") || contains(stat, ") R " + std::to_string(service) + " "))
      << stat;

  // The Bridge's health acknowledgement, and the journal of the start.
  ASSERT_TRUE(eventually([&] { return fs::exists(root() + "/health.json"); })) << systemd_->Output(kUnit);
  json::Value health;
  ASSERT_FALSE(json::Decode(readFile(root() + "/health.json"), health));
  EXPECT_EQ(health.Find("version")->Int(), 1);
  EXPECT_EQ(*health.Find("host_version")->String(), kVersion);
  EXPECT_TRUE(journalHas("supervisor", "ok"));
  EXPECT_TRUE(journalHas("worker_start", "ok"));

  // A technician through the helper.
  ssh::testing::KeyFile tech = ssh::testing::MakeKey(dir_, "tech");
  const std::uint16_t port = startController();
  ASSERT_NE(port, 0) << controller_->Stderr();
  Result<testing::DeviceChannelView> seen = testing::GetDeviceChannel(bridge_, deviceID_);
  ASSERT_TRUE(seen && !seen->received.empty());
  json::Value resume;
  ASSERT_FALSE(json::Decode(seen->received[0].payload.Text(), resume));
  ssh::testing::WriteFile(dir_.File("known_hosts"), "device " + *resume.Find("host_ssh_public_key")->String() + "\n");
  ASSERT_TRUE(testing::PushDeviceGrant(bridge_, deviceID_, tech.key.Public().AuthorizedKey()));
  std::vector<std::string> args =
      ssh::testing::SshClientArgs(dir_.File("known_hosts"), port, {tech.path}, {"-o", "HostKeyAlias=device"});
  args.insert(args.end(), {"vexil@127.0.0.1", "echo installed-$((6*7))"});
  ssh::testing::ProcessOutput exec;
  EXPECT_TRUE(eventually([&] { return (exec = ssh::testing::RunProgram("/usr/bin/ssh", args, "", 60s)).exitCode == 0; }))
      << exec.err;
  EXPECT_EQ(exec.out, "installed-42\n");

  // A stop: the worker is told to stop, the service ends with status 0.
  testing::ProcessResult stop = testing::RunProcess(dir_.File("systemd/bin/systemctl"), {"stop", kUnit}, "", 60s);
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(systemd_->Exits(kUnit), std::vector<std::string>{"status 0"}) << systemd_->Output(kUnit);
  EXPECT_TRUE(eventually([&] { return processesRunning(workerArgs()).empty(); }));
}

// Installers that fail their checks never read the code; a second installation and a held
// lifecycle lock are refused.
TEST_F(ServiceTest, RefusesUnsignedForeignAndSecondInstallersAndAHeldLock) {
  testing::ProcessResult unsigned_ = install(kHost);
  EXPECT_EQ(unsigned_.exitCode, 1);
  EXPECT_EQ(unsigned_.out, R"({"error":"verify signed installer: Authenticode status is NotSigned","ok":false})" "\n");

  // A certificate of the same authority with another subject.
  const std::string key = dir_.File("foreign.key"), csr = dir_.File("foreign.csr"), cert = dir_.File("foreign.pem");
  ASSERT_EQ(testing::RunProcess("/usr/bin/openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes", "-keyout", key, "-subj", "/O=Somebody Else/CN=Foreign Publisher",
                                            "-out", csr})
                .exitCode,
            0);
  ASSERT_EQ(testing::RunProcess("/usr/bin/openssl", {"x509", "-req", "-in", csr, "-CA", kSigningDir + "/signing-ca.pem", "-CAkey",
                                            kSigningDir + "/signing-ca.key", "-CAcreateserial", "-CAserial",
                                            dir_.File("ca.srl"), "-days", "2", "-extfile", kSigningDir + "/signing.cnf",
                                            "-extensions", "signer", "-out", cert})
                .exitCode,
            0);
  const std::string foreign = dir_.File("foreign/vexil-host");
  fs::create_directories(dir_.File("foreign"));
  ASSERT_EQ(testing::RunProcess(kSign, {key, cert, kHost, foreign}).exitCode, 0);
  testing::ProcessResult other = install(foreign);
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.out, R"({"error":"installer publisher \"CN=Foreign Publisher, O=Somebody Else\" is not expected publisher \")" +
                           std::string(build::kExpectedPublisher) + R"(\"","ok":false})" "\n");
  EXPECT_FALSE(fs::exists(root() + "/host.json")) << "a refused installer enrolled the machine";

  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  // Another machine state (a fresh ProgramData) under the same service manager: the service exists.
  testing::ScopedEnv elsewhere("ProgramData", dir_.File("ProgramData2"));
  testing::ProcessResult second = install(signed_);
  EXPECT_EQ(second.out,
            R"({"error":"Vexil Host service is already installed; use vexil-host repair","ok":false})" "\n");

  // The lifecycle lock held elsewhere: repair gives up at once.
  Result<hostservice::ReleaseFunc> lock = hostservice::AcquireLifecycleLock();
  ASSERT_TRUE(lock) << lock.error().Message();
  testing::ScopedEnv back("ProgramData", programData_);
  testing::ProcessResult repair = host(signed_, {"repair"});
  EXPECT_EQ(repair.out, R"({"error":"another Vexil lifecycle operation is already running","ok":false})" "\n");
  (*lock)();
}

// A worker killed under the supervisor ends the service with status 1, after the journal recorded
// the exit.
TEST_F(ServiceTest, AKilledWorkerEndsTheServiceWithAFailure) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  const int worker = workerPid();
  ASSERT_NE(worker, 0);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !systemd_->Exits(kUnit).empty(); })) << systemd_->Output(kUnit);
  EXPECT_EQ(systemd_->Exits(kUnit), std::vector<std::string>{"status 1"});
  EXPECT_TRUE(contains(systemd_->Output(kUnit), "active Host worker exited: ")) << systemd_->Output(kUnit);
  EXPECT_TRUE(journalHas("worker_exit")) << readFile(root() + "/startup-diagnostics.json");
}

// Repair puts back a deleted or altered executable and a changed unit; uninstall leaves nothing.
TEST_F(ServiceTest, RepairRestoresAndUninstallRemovesEverything) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  const std::string genuine = readFile(signed_);
  const std::string unit = readFile(systemd_->UnitPath(kUnit));

  for (const char* damage : {"deleted", "altered"}) {
    SCOPED_TRACE(damage);
    if (std::string(damage) == "deleted") {
      fs::remove(installed());
    } else {
      std::ofstream(installed(), std::ios::binary | std::ios::app) << "tampered";
    }
    std::ofstream(systemd_->UnitPath(kUnit)) << "[Service]\nExecStart=/bin/false\n";
    testing::ProcessResult repair = host(signed_, {"repair"});
    EXPECT_EQ(repair.out, R"({"ok":true,"repaired":true})" "\n") << repair.err << systemd_->Output(kUnit);
    EXPECT_EQ(readFile(installed()), genuine);
    EXPECT_EQ(readFile(systemd_->UnitPath(kUnit)), unit);
    EXPECT_EQ(systemd_->State(kUnit), "active");
    EXPECT_NE(workerPid(), 0) << systemd_->Output(kUnit);
  }

  testing::ProcessResult uninstall = host(signed_, {"uninstall"});
  EXPECT_EQ(uninstall.out, R"({"cleanup_scheduled":true,"ok":true})" "\n") << uninstall.err;
  EXPECT_NE(systemd_->State(kUnit), "active");
  EXPECT_FALSE(systemd_->Enabled(kUnit));
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 90s)) << joinLines(leftovers());
}

// The Bridge revokes the device: the worker retires the service and hands the Host root to the
// cleanup helper, the service ends, and nothing of the installation remains.
TEST_F(ServiceTest, ARevocationRemovesTheWholeInstallation) {
  ASSERT_NO_FATAL_FAILURE(installAndWaitResumed());
  ASSERT_TRUE(eventually([&] { return fs::exists(root() + "/health.json"); }));
  ASSERT_TRUE(testing::DeviceAdmin(bridge_, "/admin/v1/device-channel/credentials",
                                   R"({"device_id":")" + deviceID_ + R"(","accepted":false})"));
  EXPECT_TRUE(eventually([&] { return !systemd_->Exits(kUnit).empty(); }, 90s)) << systemd_->Output(kUnit);
  EXPECT_EQ(systemd_->Exits(kUnit), std::vector<std::string>{"status 0"}) << systemd_->Output(kUnit);
  EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 90s)) << joinLines(leftovers());
  EXPECT_TRUE(processesRunning(workerArgs()).empty());
  // The cleanup helper ran as a unit of its own: the service's end would have ended it.
  std::vector<std::string> calls = systemd_->Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("systemd-run --scope "); }))
      << joinLines(calls);
}

}  // namespace
}  // namespace vexil::e2e
