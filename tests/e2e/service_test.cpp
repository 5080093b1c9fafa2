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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.hpp"
#include "base/json.hpp"
#include "hostservice/service.hpp"
#include "platform/protected_node.hpp"
#include "ssh/test_util.hpp"
#include "support/devbridge.hpp"
#include "support/eventually.hpp"
#include "support/devbridge_device.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/path_stand_in.hpp"
#include "support/run_process.hpp"
#include "support/systemctl_stand_in.hpp"
#include "techhelper/helper_process.hpp"

namespace vexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using techhelper::test::ChildProcess;

const std::string kHost = VEXIL_HOST_PATH;
const std::string kHelper = VEXIL_HELPER_PATH;
const std::string kDevBridge = VEXIL_DEVBRIDGE_PATH;
const std::string kSigningDir = VEXIL_DEV_SIGNING_DIR;
const std::string kSign = VEXIL_SIGN_SCRIPT;
const std::string kVersion(build::kHostVersion);
const std::string kUnit = "VexilHost.service";

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 60s) {
  return testing::Eventually(cond, limit, 50ms);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The arguments of a running process, or nothing once it has gone.
std::vector<std::string> commandLine(int pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The process ids whose arguments after the program are exactly `args`.
std::vector<int> processesRunning(const std::vector<std::string>& args) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> line = commandLine(std::stoi(name));
    if (line.size() == args.size() + 1 && std::equal(args.begin(), args.end(), line.begin() + 1)) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (kSigningDir.empty()) GTEST_SKIP() << "a release build has no development signing";
    ASSERT_FALSE(bridge_.Start({.port = 0, .admin_port = 0}));
    programData_ = dir_.File("ProgramData");
    fs::create_directories(programData_);
    fs::create_directories(dir_.File("tmp"));
    fs::create_directories(dir_.File("dist"));
    // The Bridge's CA for the connections, the signing CA for the publisher checks.
    std::ofstream(dir_.File("trust.pem")) << readFile(bridge_.CAFile()) << readFile(kSigningDir + "/signing-ca.pem");
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", dir_.File("trust.pem")));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("ProgramData", programData_));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("TMPDIR", dir_.File("tmp")));
    systemd_.emplace(dir_.File("systemd"));
    signed_ = dir_.File("dist/vexil-host");
    testing::ProcessResult s =
        testing::RunProcess(kSign, {kSigningDir + "/signing.key", kSigningDir + "/signing.pem", kHost, signed_});
    ASSERT_EQ(s.exitCode, 0) << s.err;
  }

  void TearDown() override {
    controller_.reset();
    if (systemd_) systemd_->KillAll();
  }

  std::string root() const { return programData_ + "/Vexil/Host"; }
  std::string installed() const { return root() + "/bin/vexil-host"; }

  testing::ProcessResult host(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& input = "") {
    return testing::RunProcess(exe, args, input, 120s);
  }

  // `vexil-host install` of `exe` with a fresh code; the answer line.
  testing::ProcessResult install(const std::string& exe) {
    Result<testing::EnrollmentCode> code = testing::NewEnrollmentCode(bridge_, "t-service");
    EXPECT_TRUE(code) << code.error().Message();
    return host(exe, {"install", "--bridge-url", bridge_.URL()}, code ? code->code + "\n" : "\n");
  }

  // Installs from the signed copy and waits for the worker's channel.
  void installAndWaitResumed() {
    testing::ProcessResult r = install(signed_);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << systemd_->Output(kUnit);
    json::Value answer;
    ASSERT_FALSE(json::Decode(r.out, answer)) << r.out;
    deviceID_ = *answer.Find("device_id")->String();
    EXPECT_EQ(r.out, R"({"device_id":")" + deviceID_ + R"(","ok":true,"service_installed":true})" + "\n");
    ASSERT_TRUE(eventually([&] {
      Result<testing::DeviceChannelView> v = testing::GetDeviceChannel(bridge_, deviceID_);
      return v && v->resumed;
    })) << systemd_->Output(kUnit);
  }

  std::vector<std::string> workerArgs() const {
    return {"worker", "--root", root(), "--worker-version", kVersion};
  }

  int workerPid() {
    int pid = 0;
    eventually([&] {
      std::vector<int> found = processesRunning(workerArgs());
      pid = found.size() == 1 ? found.front() : 0;
      return pid != 0;
    });
    return pid;
  }

  json::Value diagnostics() {
    json::Value v;
    (void)json::Decode(readFile(root() + "/startup-diagnostics.json"), v);
    return v;
  }

  // The stages of the journal's events with code `code` ("" for any).
  std::vector<std::string> journalStages(const std::string& code = "") {
    std::vector<std::string> stages;
    json::Value v = diagnostics();
    const json::Value* events = v.Find("events");
    if (!events || !events->GetArray()) return stages;
    for (const json::Value& e : *events->GetArray()) {
      const json::Value* c = e.Find("code");
      if (!code.empty() && (!c || !c->String() || *c->String() != code)) continue;
      if (const json::Value* s = e.Find("stage"); s && s->String()) stages.push_back(*s->String());
    }
    return stages;
  }

  bool journalHas(const std::string& stage, const std::string& code = "") {
    std::vector<std::string> stages = journalStages(code);
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  }

  // Everything the installation leaves: the Host root (or a root being removed beside it), the
  // unit, and cleanup helper directories.
  std::vector<std::string> leftovers() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(programData_ + "/Vexil", ec)) {
      // The machine's data-protection key belongs to the machine, not to the installation.
      if (e.path().filename() != "machine-protection.key") left.push_back(e.path().string());
    }
    for (const auto& e : fs::directory_iterator(dir_.File("tmp"), ec)) left.push_back(e.path().string());
    if (fs::exists(systemd_->UnitPath(kUnit))) left.push_back(systemd_->UnitPath(kUnit));
    return left;
  }

  std::uint16_t startController() {
    controller_.emplace(kDevBridge, std::vector<std::string>{"controller", "--device", deviceID_, "--helper", kHelper,
                                                             "--admin-port", std::to_string(bridge_.AdminPort())});
    return testing::ControllerReadyPort(*controller_);
  }

  ssh::testing::TempDir dir_;
  testing::DevBridge bridge_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::optional<testing::SystemctlStandIn> systemd_;
  std::string programData_;
  std::string signed_;
  std::string deviceID_;
  std::optional<ChildProcess> controller_;
};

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
}  // namespace vexil
