#pragma once
// The installed service on the real binaries, for the end-to-end tests of the service and of the
// self-update: a development Bridge on kernel-picked ports, a private ProgramData and TMPDIR, the
// stand-in systemctl with a private unit directory, a signed copy of vexil-host, the trust file
// with the Bridge's CA and the signing CA, and helpers to install, find the worker, read the
// journal and reach the device through the helper.
#include <gtest/gtest.h>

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
#include "ssh/test_util.hpp"
#include "support/devbridge.hpp"
#include "support/devbridge_device.hpp"
#include "support/devbridge_enrollment.hpp"
#include "support/eventually.hpp"
#include "support/path_stand_in.hpp"
#include "support/run_process.hpp"
#include "support/systemctl_stand_in.hpp"
#include "techhelper/helper_process.hpp"

namespace vexil::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using techhelper::test::ChildProcess;

inline const std::string kHost = VEXIL_HOST_PATH;
inline const std::string kHelper = VEXIL_HELPER_PATH;
inline const std::string kDevBridge = VEXIL_DEVBRIDGE_PATH;
inline const std::string kSigningDir = VEXIL_DEV_SIGNING_DIR;
inline const std::string kSign = VEXIL_SIGN_SCRIPT;
inline const std::string kVersion(build::kHostVersion);
inline const std::string kUnit = "VexilHost.service";

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 60s) {
  return testing::Eventually(cond, limit, 50ms);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

inline bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The arguments of a running process, or nothing once it has gone.
inline std::vector<std::string> commandLine(int pid) {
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
inline std::vector<int> processesRunning(const std::vector<std::string>& args) {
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

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::DevBridgeSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (kSigningDir.empty()) GTEST_SKIP() << "a release build has no development signing";
    ASSERT_FALSE(bridge_.Start(bridgeOptions()));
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

  // Kernel-picked ports; a test of what reaches the build's own Bridge URL takes the build's port.
  virtual testing::DevBridgeOptions bridgeOptions() const { return {.port = 0, .admin_port = 0}; }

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

}  // namespace vexil::e2e
